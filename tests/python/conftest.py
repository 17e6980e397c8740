"""Fixtures shared by the test modules: a local Dask cluster of two worker processes."""

import pytest

from openblas_kernels import ask_for_avx2_kernels

ask_for_avx2_kernels()

from dask_cluster import two_worker_client  # noqa: E402 (after the kernels are chosen)


@pytest.fixture(scope="session")
def client():
    """A client of a two-process cluster, shared by every test that fits on one."""
    with two_worker_client() as client:
        yield client
