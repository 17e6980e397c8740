"""Bases as Dask arrays chunked by columns only, every chunk holding all N rows: a given basis
rechunked, or a kernel basis whose chunks the workers compute from the training inputs."""

import dask.array as da
import numpy as np
from sklearn.metrics.pairwise import pairwise_kernels


def column_chunked(basis):
    """Return a basis as a float64 Dask array whose chunks each hold every row.

    The engine's requests each run one task per chunk, over all the rows of its columns: this
    is the layout that :class:`DaskColumnSource` persists.

    Parameters
    ----------
    basis : dask.array.Array or array-like of shape (n_samples, n_columns)
        The basis, one candidate function per column.

    Returns
    -------
    dask.array.Array of shape (n_samples, n_columns)
        Unchanged when its rows already form one chunk; otherwise rechunked, with Dask choosing
        column widths under its configured chunk size (``array.chunk-size``).

    Raises
    ------
    ValueError
        When the basis is not 2-D.

    See Also
    --------
    kernel_basis : A kernel basis built in column chunks on the workers.

    Examples
    --------
    >>> import dask.array as da
    >>> from korvane.dask import column_chunked
    >>> basis = column_chunked(da.ones((1000, 30), chunks=(250, 10), dtype="float32"))
    >>> basis.dtype, basis.numblocks[0], basis.chunks[0]
    (dtype('float64'), 1, (1000,))
    """
    basis = da.asarray(basis)
    if basis.ndim != 2:
        raise ValueError(f"the basis must be 2-D, got {basis.ndim} dimensions")
    basis = basis.astype(np.float64)
    if basis.numblocks[0] != 1:
        basis = basis.rechunk({0: -1, 1: "auto"})
    return basis


def kernel_basis(inputs, centres=None, *, kernel, **kernel_params):
    """Build the kernel matrix k(inputs_n, centres_j) chunk by chunk where it is stored.

    Every task receives all the inputs (N x D) and one slice of the centres and returns one
    column chunk, so the N x n_centres matrix is never formed in one place.

    Parameters
    ----------
    inputs : dask.array.Array or array-like of shape (n_samples, n_features)
        The points at which the kernel functions are evaluated: the basis's rows.
    centres : dask.array.Array or array-like of shape (n_centres, n_features), default=None
        The inputs themselves when None.
    kernel : str or callable
        A metric of :func:`sklearn.metrics.pairwise.pairwise_kernels`.
    **kernel_params
        Further keyword arguments of ``pairwise_kernels``: the kernel's parameters, and
        ``filter_params=True`` to drop those it does not take.

    Returns
    -------
    dask.array.Array of shape (n_samples, n_centres)
        Column-chunked, float64.

    See Also
    --------
    column_chunked : A given basis in the same layout.
    DaskColumnSource : The engine's access to such a basis.

    Examples
    --------
    >>> import numpy as np
    >>> from korvane.dask import kernel_basis
    >>> X = np.linspace(0, 1, 5)[:, np.newaxis]
    >>> K = kernel_basis(X, kernel="rbf", gamma=1.0)
    >>> K.shape
    (5, 5)
    >>> K[0].compute().round(2)
    array([1.  , 0.94, 0.78, 0.57, 0.37])
    """
    inputs = da.asarray(inputs)
    centres = inputs if centres is None else da.asarray(centres)
    n_samples, n_centres = inputs.shape[0], centres.shape[0]
    widths = da.core.normalize_chunks((n_samples, "auto"), shape=(n_samples, n_centres),
                                      dtype=np.float64)[1]
    return da.blockwise(_kernel_block, "ij",
                        inputs.rechunk({0: -1, 1: -1}), "id",
                        centres.rechunk({0: widths, 1: -1}), "jd",
                        dtype=np.float64, concatenate=True,
                        kernel=kernel, kernel_params=kernel_params)


def _kernel_block(inputs, centres, kernel, kernel_params):
    """One column chunk, column-major so that each column is contiguous."""
    block = pairwise_kernels(inputs, centres, metric=kernel, **kernel_params)
    return np.asfortranarray(block, dtype=np.float64)
