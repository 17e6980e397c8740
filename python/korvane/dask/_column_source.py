"""The raw columns of a basis held by Dask, answering the engine's whole-basis requests with one
round of tasks each and bringing back only results of C rows."""

import functools

import numpy as np

from . import _blocks
from ._basis import column_chunked
from ._scheduling import ClusterRunner, ThreadRunner, default_client


class DaskColumnSource:
    """An N x C basis persisted in column chunks on a Dask cluster (or in local threads).

    The engine reaches the basis through the five requests below and never sees a chunk: each
    request is one round of tasks, one per chunk, whose small inputs (an N x k matrix, an
    N-vector) are shipped once to every worker and whose results are C-row pieces, joined here.
    The columns are the caller's raw columns; the engine applies the column scales and the
    bias itself.

    Parameters
    ----------
    basis : dask.array.Array or array-like of shape (n_samples, n_columns)
        Rechunked by columns when its rows span several chunks; see
        :func:`korvane.dask.column_chunked`.
    client : distributed.Client, default=None
        Where the chunks live. None: the default client when there is one, else this process,
        with a round running on Dask's threaded scheduler.

    Attributes
    ----------
    shape : tuple of int
        (n_samples, n_columns).
    traffic : Traffic
        Rounds run and bytes moved so far.

    See Also
    --------
    column_chunked : The layout in which the basis is persisted.
    kernel_basis : A kernel basis built where it is stored.

    Notes
    -----
    The chunks stay on the workers for as long as the source exists.

    Examples
    --------
    >>> import numpy as np
    >>> import dask.array as da
    >>> from korvane.dask import DaskColumnSource
    >>> basis = da.from_array(np.arange(12.0).reshape(4, 3), chunks=(4, 1))
    >>> source = DaskColumnSource(basis)
    >>> source.shape
    (4, 3)
    >>> source.transpose_times(np.ones(4))
    array([18., 22., 26.])
    >>> source.traffic.rounds, source.traffic.calls
    (1, {'transpose_times': 1})
    """

    def __init__(self, basis, *, client=None):
        basis = column_chunked(basis)
        self.shape = basis.shape
        client = client if client is not None else default_client()
        self._runner = ThreadRunner() if client is None else ClusterRunner(client)
        self._blocks = self._runner.persist(basis.to_delayed().ravel())
        widths = basis.chunks[1]
        self._block_starts = np.concatenate([[0], np.cumsum(widths)])
        self._columns = {}
        self._measures = None

    @property
    def traffic(self):
        """Traffic : Rounds run and bytes moved so far."""
        return self._runner.traffic

    def measure_columns(self):
        """Measure the norms and fingerprints of the columns, in one round.

        Computed by the first call and remembered for later ones.

        Returns
        -------
        norms : ndarray of shape (n_columns,)
            Euclidean norms; NaN for a column that holds a value that is not finite.
        fingerprints : ndarray of shape (n_columns,)
            The products r' basis for fixed weights r: equal for identical columns wherever
            they stand, practically never equal for distinct ones.
        """
        if self._measures is None:
            pieces = self._run("measure_columns", _blocks.measure_columns)
            self._measures = tuple(np.concatenate(part) for part in zip(*pieces))
        return tuple(measure.copy() for measure in self._measures)

    def transpose_times(self, vectors):
        """Multiply the vectors by the transposed basis, basisᵀ · vectors, in one round.

        Parameters
        ----------
        vectors : ndarray of shape (n_samples,) or (n_samples, k)
            One value per row of the basis, in each of k vectors.

        Returns
        -------
        ndarray of shape (n_columns,) or (n_columns, k)
            The products: one per column for a 1-D `vectors`, k per column otherwise.

        Raises
        ------
        ValueError
            When `vectors` has not one row per row of the basis.
        """
        vectors = self._rows_argument(vectors, "vectors")
        products = np.concatenate(self._run("transpose_times", _blocks.transpose_times,
                                            vectors.reshape(self.shape[0], -1)))
        return products.reshape((self.shape[1],) + vectors.shape[1:])

    def weighted_products(self, vectors, weights, scales):
        """Compute basisᵀ · vectors and the columns' weighted squared norms in one round.

        The weighted squared norms are those of the scaled columns,
        Σ_n weights_n (basis_nj / scales_j)², from the same pass over the chunks. Each value is
        divided by its column's scale before it is squared, so that the sums stay in range for
        columns of any finite norm.

        Parameters
        ----------
        vectors : ndarray of shape (n_samples, k)
            One value per row of the basis, in each of k vectors.
        weights : ndarray of shape (n_samples,)
            The weight of each row in the squared norms.
        scales : ndarray of shape (n_columns,)
            The number each column is divided by before its values are squared.

        Returns
        -------
        products : ndarray of shape (n_columns, k)
            The products basisᵀ · vectors.
        weighted_squared_norms : ndarray of shape (n_columns,)
            Σ_n weights_n (basis_nj / scales_j)² for each column j.

        Raises
        ------
        ValueError
            When an argument's shape does not match the basis.
        """
        vectors = self._rows_argument(vectors, "vectors")
        weights = self._rows_argument(weights, "weights")
        scales = np.asarray(scales, dtype=np.float64)
        if scales.shape != (self.shape[1],):
            raise ValueError(f"scales must have shape ({self.shape[1]},), got {scales.shape}")
        starts = self._block_starts
        pieces = self._run("weighted_products", _blocks.weighted_products,
                           vectors.reshape(self.shape[0], -1), weights,
                           block_inputs=[(scales[start:stop],)
                                         for start, stop in zip(starts[:-1], starts[1:])])
        return (np.concatenate([products for products, _ in pieces]),
                np.concatenate([norms for _, norms in pieces]))

    def column(self, j):
        """Return column `j`, fetched from its worker once, then kept here.

        Parameters
        ----------
        j : int
            The column's index.

        Returns
        -------
        ndarray of shape (n_samples,)
            The column's values.

        Raises
        ------
        IndexError
            When the basis has no column `j`.
        """
        j = int(j)
        if not 0 <= j < self.shape[1]:
            raise IndexError(f"column {j} is out of range for {self.shape[1]} columns")
        if j not in self._columns:
            block = int(np.searchsorted(self._block_starts, j, side="right")) - 1
            offset = j - int(self._block_starts[block])
            fetch = functools.partial(_blocks.column, offset=offset)
            self._columns[j] = self._runner.run("column", fetch, [self._blocks[block]])[0]
        return self._columns[j]

    def _run(self, operation, function, *inputs, block_inputs=None):
        return self._runner.run(operation, function, self._blocks, *inputs,
                                block_inputs=block_inputs)

    def _rows_argument(self, values, name):
        values = np.asarray(values, dtype=np.float64)
        if values.ndim not in (1, 2) or values.shape[0] != self.shape[0]:
            raise ValueError(f"{name} must have {self.shape[0]} rows, got shape {values.shape}")
        return values
