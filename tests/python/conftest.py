"""Fixtures shared by the test modules: a local Dask cluster of two worker processes."""

import pytest

from dask_cluster import two_worker_client


@pytest.fixture(scope="session")
def client():
    """A client of a two-process cluster, shared by every test that fits on one."""
    with two_worker_client() as client:
        yield client
