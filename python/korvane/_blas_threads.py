"""The BLAS threads of a fit: NumPy's and SciPy's own BLAS libraries held to one thread where a
fit alternates between their products and the engine's, and the engine's on small problems.

NumPy and SciPy wheels each bring an OpenBLAS of their own, beside the one the engine is linked
with. After a call, an OpenBLAS pool's threads spin for a while before they sleep, so that a
fit that alternates between NumPy's products and the engine's has more busy threads than cores
and runs far slower than either alone would. Held to one thread, NumPy's and SciPy's calls leave
the cores to the engine's pool.
"""

import ctypes
import functools
import itertools
import threading
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import scipy
from threadpoolctl import ThreadpoolController

from _korvane_bindings import Korvane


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
    a small fit. SciPy loads its own on importing scipy.linalg, which is therefore imported
    first (the engine's came with its module, imported above); the libraries' thread limits
    are read afresh at every use."""
    import scipy.linalg  # noqa: F401

    return ThreadpoolController().select(user_api="blas")


def _openblas_thread_controls(library):
    """The get and set functions of an OpenBLAS library's own thread count (with the prefix and
    suffix of its build's symbols), or None for another BLAS."""
    if library.internal_api != "openblas":
        return None
    functions = ctypes.CDLL(library.filepath)
    for prefix, suffix in itertools.product(("", "scipy_"), ("", "64_", "_64")):
        names = (f"{prefix}openblas_get_num_threads{suffix}",
                 f"{prefix}openblas_set_num_threads{suffix}")
        if all(hasattr(functions, name) for name in names):
            return tuple(getattr(functions, name) for name in names)
    return None


class _CountedHold:
    """One thread for some BLAS libraries while any holder is in: fits in several threads at
    once share the hold, and the last one out, from whichever thread, gives the threads back. It
    sets the libraries' own thread counts, which any thread may change, where threadpoolctl lets
    only the first thread that set a limit change it."""

    def __init__(self, thread_controls):
        self._thread_controls = thread_controls
        self._lock = threading.Lock()
        self._holders = 0
        self._threads = None

    @contextmanager
    def held(self):
        with self._lock:
            if self._holders == 0:
                controls = self._thread_controls()
                self._threads = [(set_threads, get_threads())
                                 for get_threads, set_threads in controls]
                for set_threads, _ in self._threads:
                    set_threads(1)
            self._holders += 1
        try:
            yield
        finally:
            with self._lock:
                self._holders -= 1
                if self._holders == 0:
                    for set_threads, threads in self._threads:
                        set_threads(threads)

    def released_threads(self):
        """The thread counts the held libraries get back (none while nothing is held)."""
        with self._lock:
            return [threads for _, threads in self._threads] if self._holders else []


@functools.cache
def _numpy_and_scipy_thread_controls():
    """The thread controls of the OpenBLAS libraries NumPy and SciPy brought, among those of a
    fit."""
    controls = (_openblas_thread_controls(library)
                for library in _blas_libraries().lib_controllers
                if _in_numpy_or_scipy(library.filepath))
    return [control for control in controls if control is not None]


def _engine_thread_controls():
    from . import _engine

    return [(_engine.blas_threads, _engine.set_blas_threads)]


@contextmanager
def numpy_blas_on_one_thread():
    """Hold the OpenBLAS libraries that NumPy and SciPy brought to one thread for the duration;
    a BLAS they share with the engine (a NumPy built on the system's) is left as it is."""
    with _numpy_hold.held():
        yield


def most_blas_threads():
    """The most threads any loaded BLAS library may use outside the holds of fits (1 without
    one): those of the engine's, which NumPy's and SciPy's are held below in a fit."""
    return max([library.num_threads for library in _blas_libraries().lib_controllers]
               + _numpy_hold.released_threads() + _engine_hold.released_threads(), default=1)


# Given its threads back, OpenBLAS leaves them asleep until its next product, so the release runs
# none: after a product they would spin for a while, on the cores of whatever runs next.
_numpy_hold = _CountedHold(_numpy_and_scipy_thread_controls)
_engine_hold = _CountedHold(_engine_thread_controls)

# The engine's problems up to this many basis values (rows x columns) run on one BLAS thread:
# measured on two cores, fits on 1000 x 1000 values ran faster on one, and fits on 3000 x 3000
# and on 2000 centres faster on two.
_ONE_THREAD_ENGINE_VALUES = 2**21


def engine_problem_is_small(n_rows, n_columns):
    """Whether the engine fits a basis of ``n_rows`` x ``n_columns`` values on one BLAS thread
    (:func:`engine_threads_for`)."""
    return n_rows * n_columns <= _ONE_THREAD_ENGINE_VALUES


@contextmanager
def engine_threads_for(n_rows, n_columns):
    """Hold the engine's BLAS to one thread while it fits a basis of ``n_rows`` x ``n_columns``
    values, when that is small: threads pay only on large products, and after small ones a
    pool's threads spin, taking the cores from NumPy's products between the engine's calls."""
    if not engine_problem_is_small(n_rows, n_columns):
        yield
        return
    with _engine_hold.held():
        yield


def engine_inference(settings, basis, targets, **options):
    """The private entry's fit of ``targets`` over an in-memory ``basis`` (rows x columns) with
    the engine ``settings``, on one BLAS thread where the basis is small
    (:func:`engine_threads_for`)."""
    from . import _engine

    with engine_threads_for(*basis.shape):
        return _engine.inference(Korvane(**settings), basis, targets, **options)
