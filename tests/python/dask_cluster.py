"""A local Dask cluster of two worker processes, one thread each, for the tests of fits whose
basis lives on workers."""

import contextlib
import logging

from distributed import Client, LocalCluster


@contextlib.contextmanager
def two_worker_client(**worker_options):
    """A client of a fresh two-process cluster; not the default client unless made current."""
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0", silence_logs=logging.ERROR,
                      **worker_options) as cluster:
        with Client(cluster, set_as_default=False) as client:
            yield client
