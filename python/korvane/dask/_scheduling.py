"""Where the column chunks of a basis live and how one round of tasks runs over them: on the
default `distributed` client when one exists, in this process's threads otherwise. Both count
the rounds and the bytes that cross between the caller and the tasks."""

import warnings
from dataclasses import dataclass, field

import dask


@dataclass
class Traffic:
    """Count what the calls on a basis cost in communication.

    A :class:`DaskColumnSource` keeps one as its ``traffic`` and records every round in it.
    Each parameter is kept as the attribute of the same name.

    Parameters
    ----------
    rounds : int, default=0
        Rounds of tasks over the chunks: one per call on the basis.
    bytes_to_workers : int, default=0
        Inputs shipped to the workers: each N x k input once per worker (through the
        scheduler to one, from worker to worker to the others), and the inputs of a single
        chunk's task once.
    bytes_from_workers : int, default=0
        Results gathered back: the (width, k) pieces of every round and the fetched columns.
    calls : dict of str to int, default={}
        Rounds per operation name.

    See Also
    --------
    DaskColumnSource : The column source whose calls it counts.

    Examples
    --------
    >>> from korvane.dask import Traffic
    >>> traffic = Traffic()
    >>> traffic.record("transpose_times", sent=800, received=240)
    >>> traffic.rounds, traffic.bytes_to_workers, traffic.calls
    (1, 800, {'transpose_times': 1})
    """

    rounds: int = 0
    bytes_to_workers: int = 0
    bytes_from_workers: int = 0
    calls: dict = field(default_factory=dict)

    def record(self, operation, sent, received):
        """Count one round of tasks.

        Parameters
        ----------
        operation : str
            The name of the call the round served, such as "transpose_times".
        sent : int
            Bytes of the inputs shipped to the workers.
        received : int
            Bytes of the results gathered back.
        """
        self.rounds += 1
        self.bytes_to_workers += sent
        self.bytes_from_workers += received
        self.calls[operation] = self.calls.get(operation, 0) + 1


def _nbytes(values):
    """Bytes of an array, or of every array in a tuple or list, however nested."""
    if isinstance(values, (tuple, list)):
        return sum(_nbytes(value) for value in values)
    return values.nbytes


def default_client():
    """The default `distributed` client, or None when there is none (or no `distributed`)."""
    try:
        from distributed import default_client as current
    except ImportError:
        return None
    try:
        return current()
    except ValueError:
        return None


def _per_block(block_inputs, blocks):
    """The inputs of each block's task alone: none unless given."""
    return [()] * len(blocks) if block_inputs is None else block_inputs


def _shared_input(value):
    return value


class ClusterRunner:
    """Chunks persisted as futures on a `distributed` cluster; a round submits one task per
    chunk, next to its data, and its small inputs once, as tasks of their own that the workers
    copy from each other.

    Every piece of a round is a task with its lineage on the scheduler, so that a lost worker
    only costs a recomputation: data scattered from here would be lost with it, and
    broadcasting to a worker that has just died stalls.
    """

    def __init__(self, client):
        self.client = client
        self.traffic = Traffic()

    def persist(self, blocks):
        """Futures of the chunks, in order. They keep their lineage, so the scheduler rebuilds
        a chunk from its source when the worker that held it is lost."""
        from distributed import wait

        futures = self.client.compute(list(blocks))
        with self.client.as_current():
            wait(futures)
        return futures

    def run(self, operation, function, blocks, *inputs, block_inputs=None):
        """`function(block, *inputs, *block_inputs[i])` for every block i; the results in block
        order. `block_inputs`, one tuple per block, go to their block's task alone."""
        block_inputs = _per_block(block_inputs, blocks)
        try:
            n_workers = max(1, len(self.client.nthreads()))
            with warnings.catch_warnings():  # an input is a large graph, sent on purpose
                warnings.filterwarnings("ignore", message="Sending large graph")
                shared = [self.client.submit(_shared_input, value, pure=False) for value in inputs]
            tasks = [self.client.submit(function, block, *shared, *own, pure=False)
                     for block, own in zip(blocks, block_inputs)]
            results = self.client.gather(tasks)
        except Exception as error:  # a lost cluster surfaces as anything from deep inside
            raise RuntimeError(f"the Dask cluster failed to answer {operation}(): "
                               f"{type(error).__name__}: {error}") from error
        self.traffic.record(operation, _nbytes(inputs) * n_workers + _nbytes(block_inputs),
                            _nbytes(results))
        return results


class ThreadRunner:
    """Chunks computed into this process's memory; a round runs one task per chunk on the
    threaded scheduler, so Dask's local progress reporting sees it."""

    def __init__(self):
        self.traffic = Traffic()

    def persist(self, blocks):
        return list(dask.compute(*blocks, scheduler="threads"))

    def run(self, operation, function, blocks, *inputs, block_inputs=None):
        block_inputs = _per_block(block_inputs, blocks)
        tasks = [dask.delayed(function, pure=False)(block, *inputs, *own)
                 for block, own in zip(blocks, block_inputs)]
        results = list(dask.compute(*tasks, scheduler="threads"))
        self.traffic.record(operation, _nbytes(inputs) + _nbytes(block_inputs), _nbytes(results))
        return results
