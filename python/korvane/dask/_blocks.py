"""What a worker computes on one column chunk of the basis: each function reads an N x width
block that holds every row and returns a result of `width` rows, never the block itself."""

import numpy as np

# Columns per slice of a block in the fused pass: a slice of this many columns of a few thousand
# rows stays in cache while both of its products are formed.
_SLICE_BYTES = 1 << 21


def column_norms(block):
    """Euclidean norms of the columns, shape (width,), without overflow or underflow.

    A column holding NaN or an infinity gets a NaN or infinite norm, so that non-finite input
    shows in the norms.
    """
    norms = np.sqrt(np.einsum("ij,ij->j", block, block))
    # Squares overflow past 1e154 and underflow below 1e-154; rescale only those columns.
    unsafe = ~np.isfinite(norms) | (norms < 1e-150)
    if unsafe.any():
        columns = block[:, unsafe]
        largest = np.max(np.abs(columns), axis=0)
        divisor = np.where(largest > 0, largest, 1.0)
        with np.errstate(invalid="ignore"):  # inf / inf: NaN, as a non-finite column should give
            norms[unsafe] = largest * np.linalg.norm(columns / divisor, axis=0)
    return norms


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
    n_rows, width = block.shape
    products = np.empty((width, vectors.shape[1]))
    weighted_squared_norms = np.empty(width)
    step = max(1, _SLICE_BYTES // (8 * max(n_rows, 1)))
    for start in range(0, width, step):
        columns = block[:, start:start + step]
        products[start:start + step] = columns.T @ vectors
        weighted_squared_norms[start:start + step] = np.einsum("ij,ij->j", columns,
                                                               columns * weights[:, None])
    return products, weighted_squared_norms


def column(block, offset):
    """Column `offset` of the block as a contiguous array of shape (n_rows,)."""
    return np.ascontiguousarray(block[:, offset])
