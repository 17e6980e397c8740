"""The BLAS threads of a fit: NumPy's and SciPy's own BLAS libraries held to one thread while
the engine's keeps its threads.

NumPy and SciPy wheels each bring an OpenBLAS of their own, beside the one the engine is linked
with. After a call, an OpenBLAS pool's threads spin for a while before they sleep, so that a
fit that alternates between NumPy's products and the engine's has more busy threads than cores
and runs far slower than either alone would. Held to one thread, NumPy's and SciPy's calls leave
the cores to the engine's pool.
"""

import functools
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import scipy
from threadpoolctl import ThreadpoolController


def _in_numpy_or_scipy(path):
    """Whether a loaded library lies in NumPy's or SciPy's package, or beside it in the
    directory of libraries their wheels bring (``numpy.libs``, ``scipy.libs``)."""
    path = Path(path).resolve()
    for package in (np, scipy):
        directory = Path(package.__file__).resolve().parent
        for root in (directory, directory.with_name(directory.name + ".libs")):
            if path.is_relative_to(root):
                return True
    return False


@functools.cache
def _blas_libraries():
    """The BLAS libraries of a fit, found once: scanning the process's libraries is slow beside
    a small fit. SciPy loads its own on importing scipy.linalg
    and the engine its own with the module, which are therefore imported first; the libraries'
    thread limits are read afresh at every use."""
    import _korvane_bindings  # noqa: F401
    import scipy.linalg  # noqa: F401

    return ThreadpoolController().select(user_api="blas")


@functools.cache
def _numpy_and_scipy_blas():
    """The BLAS libraries of NumPy and SciPy, among those of a fit."""
    libraries = _blas_libraries()
    return libraries.select(filepath=[library.filepath for library in libraries.lib_controllers
                                      if _in_numpy_or_scipy(library.filepath)])


@contextmanager
def numpy_blas_on_one_thread():
    """Hold the BLAS libraries that NumPy and SciPy brought to one thread for the duration; a
    BLAS they share with the engine (a NumPy built on the system's) is left as it is."""
    own = _numpy_and_scipy_blas()
    if not own.lib_controllers:
        yield
        return
    try:
        with own.limit(limits=1):
            yield
    finally:
        _settle_returned_threads()


def _settle_returned_threads():
    """Let the threads NumPy's and SciPy's OpenBLAS got back go to sleep. Given its threads
    back, OpenBLAS starts them spinning, and they spin, taking the cores from every other pool,
    until their library next runs a product on them; after one product they wait and sleep as
    usual."""
    import scipy.linalg.blas

    square = np.ones((128, 128))
    square @ square
    scipy.linalg.blas.dgemm(1.0, square, square)


def most_blas_threads():
    """The most threads any loaded BLAS library may use now (1 without one): in a fit, those of
    the engine's, which NumPy's and SciPy's were held below."""
    return max([library.num_threads for library in _blas_libraries().lib_controllers], default=1)
