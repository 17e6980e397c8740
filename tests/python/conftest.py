"""Fixtures shared by the test modules: a local Dask cluster of two worker processes."""

import os
import pathlib
import platform

import pytest

# OpenBLAS chooses its kernels by the CPU it finds, and kernels of different vector widths round
# differently; the recorded reference fits replay bit for bit only under the kernels they were
# recorded with. The AVX2 kernels run on every x86-64 CPU of the last decade, Intel's and AMD's
# alike, so the tests ask for them before the extension loads OpenBLAS.
if (platform.machine() == "x86_64" and "OPENBLAS_CORETYPE" not in os.environ
        and " avx2" in pathlib.Path("/proc/cpuinfo").read_text()):
    os.environ["OPENBLAS_CORETYPE"] = "Haswell"

from dask_cluster import two_worker_client


@pytest.fixture(scope="session")
def client():
    """A client of a two-process cluster, shared by every test that fits on one."""
    with two_worker_client() as client:
        yield client
