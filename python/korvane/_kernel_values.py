"""Kernel values between two sets of rows, as scikit-learn's pairwise_kernels gives them: the
RBF kernel of dense finite inputs computed here, with its products in its order (the same
values to the bit) but without its checks of the arrays, which on the small fits and the
calibration folds cost more than the kernel itself; every other kernel and input by
pairwise_kernels."""

import numpy as np
import scipy.sparse as sp
from sklearn.metrics.pairwise import pairwise_kernels


def _dense_and_finite(rows):
    # A finite sum means that every value is finite (NaN and infinity carry into it); a sum of
    # finite values that overflows only sends the rows to pairwise_kernels, which checks them.
    return (isinstance(rows, np.ndarray) and rows.dtype == np.float64 and rows.ndim == 2
            and np.isfinite(np.sum(rows)))


def rbf_kernel(X, Y, gamma, out=None):
    """exp(-gamma |x - y|^2) between the rows of X and those of Y (Y is X for the kernel of X
    with itself, whose diagonal is then exactly 1), written into ``out`` if given, else in
    place of the distances, as scikit-learn does: one rows x centres array. A C-ordered
    ``out`` holds the distances too, so that no second array of that size is allocated (and
    its pages touched)."""
    if out is not None and out.flags.c_contiguous:
        # The same product into the caller's array: the same values to the bit.
        distances = np.matmul(X, Y.T, out=out)
    else:
        distances = X @ Y.T
    distances *= -2.0
    squares = np.einsum("ij,ij->i", X, X)
    distances += squares[:, None]
    distances += (squares if Y is X else np.einsum("ij,ij->i", Y, Y))[None, :]
    np.maximum(distances, 0.0, out=distances)
    if Y is X:
        np.fill_diagonal(distances, 0.0)
    distances *= -gamma
    return np.exp(distances, out=distances if out is None else out)


def kernel_values(X, Y, kernel, kernel_params, out=None):
    """``pairwise_kernels(X, Y, metric=kernel, **kernel_params)``; Y None for the kernel of X
    with itself. Written into ``out`` if given (a dense array of its shape), and returned."""
    other = X if Y is None else Y
    # With filter_params, pairwise_kernels hands the kernel only the parameters it takes.
    passed = ({"gamma"} & set(kernel_params) if kernel_params.get("filter_params")
              else set(kernel_params))
    if (isinstance(kernel, str) and kernel == "rbf" and passed <= {"gamma"}
            and _dense_and_finite(X) and (Y is None or _dense_and_finite(Y))
            and X.shape[1] == other.shape[1]):
        gamma = kernel_params.get("gamma")
        gamma = 1.0 / X.shape[1] if gamma is None else gamma
        return rbf_kernel(X, other, gamma, out=out)
    values = pairwise_kernels(X, Y, metric=kernel, **kernel_params)
    if out is None:
        return values
    out[...] = values.toarray() if sp.issparse(values) else values
    return out
