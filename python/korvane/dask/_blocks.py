"""What a worker computes on one column chunk of the basis: each function reads an N x width
block that holds every row and returns a result of `width` rows, never the block itself.

Per-column sums run over slices copied to column-major order, so that every column's sum
accumulates in one fixed order whatever the block's layout and the column's place in it:
identical columns get identical norms and fingerprints."""

import numpy as np

# A slice of this many bytes stays in cache while everything computed from it is formed.
_SLICE_BYTES = 1 << 21
# Fingerprint weights: the fractional parts of n times the golden ratio, centred.
_GOLDEN = 0.6180339887498949


def _column_slices(block):
    """(columns, slice) pairs covering the block: each slice a column-major copy of a few
    columns."""
    n_rows, width = block.shape
    step = max(1, _SLICE_BYTES // (8 * max(n_rows, 1)))
    for start in range(0, width, step):
        columns = slice(start, min(start + step, width))
        yield columns, np.asfortranarray(block[:, columns], dtype=np.float64)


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
    return block.T @ vectors


def weighted_products(block, vectors, weights):
    """blockᵀ · vectors and Σ_n weights_n block_nj², read in one pass over cache-sized slices.

    Returns
    -------
    products : ndarray of shape (width, k)
    weighted_squared_norms : ndarray of shape (width,)
    """
    products = np.empty((block.shape[1], vectors.shape[1]))
    weighted_squared_norms = np.empty(block.shape[1])
    weights = weights[:, None]
    for columns, values in _column_slices(block):
        products[columns] = values.T @ vectors
        weighted_squared_norms[columns] = (values * values * weights).sum(axis=0)
    return products, weighted_squared_norms


def column(block, offset):
    """Column `offset` of the block as a contiguous array of shape (n_rows,)."""
    return np.ascontiguousarray(block[:, offset])
