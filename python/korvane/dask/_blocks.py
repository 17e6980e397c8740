"""What a worker computes on one column chunk of the basis: each function reads an N x width
block that holds every row and returns a result of `width` rows, never the block itself.

Every computation runs on cache-sized slices of the block copied into column-major buffers
that start on a 64-byte boundary, and on the small inputs copied the same way. BLAS kernels
round differently with the alignment of their operands, and a chunk or an input that crossed
the network lands wherever deserialisation put it; with the copies a round gives the same
numbers every time. Per-column sums over such slices also accumulate every column in one fixed
order, so identical columns get identical norms and fingerprints wherever they stand."""

import numpy as np

# A slice of this many bytes stays in cache while everything computed from it is formed.
_SLICE_BYTES = 1 << 21
# Fingerprint weights: the fractional parts of n times the golden ratio, centred.
_GOLDEN = 0.6180339887498949


def _aligned(shape):
    """An uninitialised column-major float64 array whose data starts on a 64-byte boundary."""
    size = int(np.prod(shape))
    buffer = np.empty(size + 8)
    start = (-buffer.ctypes.data % 64) // 8
    return buffer[start:start + size].reshape(shape, order="F")


def _aligned_copy(values):
    copy = _aligned(values.shape)
    copy[...] = values
    return copy


def _column_slices(block):
    """(columns, slice) pairs covering the block: each slice an aligned column-major copy of a
    few columns, in one buffer reused from slice to slice."""
    n_rows, width = block.shape
    step = max(1, _SLICE_BYTES // (8 * max(n_rows, 1)))
    buffer = _aligned((n_rows, min(step, width)))
    for start in range(0, width, step):
        columns = slice(start, min(start + step, width))
        values = buffer[:, :columns.stop - start]
        values[...] = block[:, columns]
        yield columns, values


def measure_columns(block):
    """Norms and fingerprints of the columns, from one pass over the block.

    Returns
    -------
    norms : ndarray of shape (width,)
        Euclidean norms, without overflow or underflow; NaN for a column that holds a value
        that is not finite.
    fingerprints : ndarray of shape (width,)
        r' block for fixed weights r whose entries differ.
    """
    weights = np.arange(block.shape[0]) * _GOLDEN
    weights = (weights - np.floor(weights) - 0.5)[:, None]
    norms, fingerprints = np.empty(block.shape[1]), np.empty(block.shape[1])
    # Non-finite columns give NaN (inf - inf, inf / inf) without a warning.
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        for columns, values in _column_slices(block):
            fingerprints[columns] = (values * weights).sum(axis=0)
            norms[columns] = np.sqrt((values * values).sum(axis=0))
            # Squares overflow past 1e154 and underflow below 1e-154: rescale those columns.
            unsafe = ~np.isfinite(norms[columns]) | (norms[columns] < 1e-150)
            if unsafe.any():
                extreme = values[:, unsafe]
                largest = np.max(np.abs(extreme), axis=0)
                scaled = extreme / np.where(largest > 0, largest, 1.0)
                norms[columns][unsafe] = largest * np.sqrt((scaled * scaled).sum(axis=0))
    return norms, fingerprints


def transpose_times(block, vectors):
    """blockᵀ · vectors, shape (width, k)."""
    vectors = _aligned_copy(vectors)
    products = np.empty((block.shape[1], vectors.shape[1]))
    for columns, values in _column_slices(block):
        products[columns] = values.T @ vectors
    return products


def weighted_products(block, vectors, weights, scales):
    """blockᵀ · vectors and Σ_n weights_n (block_nj / scales_j)², read in one pass over
    cache-sized slices; each value is divided by its column's scale before it is squared.

    Returns
    -------
    products : ndarray of shape (width, k)
    weighted_squared_norms : ndarray of shape (width,)
    """
    vectors, weights = _aligned_copy(vectors), _aligned_copy(weights[:, None])
    products = np.empty((block.shape[1], vectors.shape[1]))
    weighted_squared_norms = np.empty(block.shape[1])
    for columns, values in _column_slices(block):
        products[columns] = values.T @ vectors
        scaled = values / scales[columns]
        weighted_squared_norms[columns] = (scaled * scaled * weights).sum(axis=0)
    return products, weighted_squared_norms


def column(block, offset):
    """Column `offset` of the block as a contiguous array of shape (n_rows,)."""
    return np.ascontiguousarray(block[:, offset])
