"""The model augmented at the query: the variance that a kernel function centred on the query
point adds to the linear predictor there, so that uncertainty grows away from the training data.

A sparse model of a few localised functions is confident wherever those functions vanish: its
predictive variance falls back to the noise far from every relevance vector, and its class
probabilities to the logistic of the intercept. Predicting at a query x*, we add to the model
the one function the fit could not have had, the kernel centred on x*, give its weight a
zero-mean Gaussian prior of variance A, and let the training rows inform that weight: each row
n carries the information c k(x_n, x*)^2 about it, with c the curvature of the likelihood per
row (the noise precision for a regression; 1/4, the logistic's curvature where the model has not
yet decided, for a classification). The weight's posterior variance 1 / (1/A + c sum_n
k(x_n, x*)^2), times k(x*, x*)^2, is the variance the query's function adds to the predictor.
Near the training rows it is small; far from all of them it tends to A k(x*, x*)^2.

The added function is left out of the posterior mean, so prediction stays that of the sparse
model, and of the posterior covariance of the kept functions: this costs the kernel between the
queries and the training rows, and nothing more. Leaving out the added weight's correlation
with the kept weights is an approximation: where the query's function overlaps kept ones, the
exact augmented model's variance is larger than this one (``make bench-quality`` prints by how
much, data set by data set).
"""

import numpy as np
import scipy.sparse as sp
from sklearn.metrics.pairwise import pairwise_kernels

from ._kernel_values import kernel_values

# Queries are processed in blocks whose kernel against the training rows holds at most this many
# values, so that memory stays bounded for any number of queries.
_BLOCK_VALUES = 1 << 22

# Kernels of a distance between the rows, whose value at a row and itself is 1.
_KERNELS_OF_A_DISTANCE = ("rbf", "laplacian")


def self_similarity(X, kernel, kernel_params):
    """k(x, x) for every row x of X: the kernel of each query with itself.

    Parameters
    ----------
    X : ndarray or sparse matrix of shape (n_queries, n_features)
    kernel : str or callable
        A kernel that :func:`sklearn.metrics.pairwise.pairwise_kernels` knows.
    kernel_params : dict
        Its keyword arguments.

    Returns
    -------
    ndarray of shape (n_queries,)
    """
    n_queries = X.shape[0]
    if isinstance(kernel, str) and kernel in _KERNELS_OF_A_DISTANCE:
        # exp(-gamma * 0): pairwise_kernels sets the distance of a row to itself to 0, so that
        # its diagonal is exactly 1.
        return np.ones(n_queries)
    if callable(kernel):  # called on pairs of rows, as pairwise_kernels passes them: 1 x D
        # matrices of a sparse X, whose rows have no 1-D form
        rows = (X[[i], :] for i in range(n_queries)) if sp.issparse(X) else X
        return np.array([kernel(x, x) for x in rows], dtype=np.float64)
    block = 256  # the diagonal of a block's kernel, in BLAS-sized pieces
    return np.concatenate([
        np.diag(pairwise_kernels(X[start:start + block], metric=kernel, **kernel_params))
        for start in range(0, n_queries, block)
    ] or [np.zeros(0)])


def query_kernel_information(X, training_inputs, kernel, kernel_params, row_weights=None):
    """sum_n w_n k(x_n, x)^2 over the training rows x_n, for every query row x: each row
    informs the query's function as often as its weight w_n counts it (1 without weights).

    Parameters
    ----------
    X : ndarray or sparse matrix of shape (n_queries, n_features)
        Queries; for ``kernel="precomputed"`` their kernel with the training rows, of shape
        (n_queries, n_samples), and ``training_inputs`` is ignored.
    training_inputs : ndarray or sparse matrix of shape (n_samples, n_features), or None
    kernel : str or callable
    kernel_params : dict
    row_weights : ndarray of shape (n_samples,) or None

    Returns
    -------
    ndarray of shape (n_queries,)
    """
    def information(kernel_values):
        squares = kernel_values**2
        return np.sum(squares, axis=1) if row_weights is None else squares @ row_weights

    if isinstance(kernel, str) and kernel == "precomputed":
        return information(X)
    block = max(1, _BLOCK_VALUES // max(training_inputs.shape[0], 1))
    return np.concatenate([
        information(kernel_values(X[start:start + block], training_inputs, kernel,
                                  kernel_params))
        for start in range(0, X.shape[0], block)
    ] or [np.zeros(0)])


def added_variance(query_information, query_self_similarity, curvature, prior_variance):
    """Variance of the linear predictor that the function centred on each query adds.

    Parameters
    ----------
    query_information : ndarray of shape (n_queries,)
        :func:`query_kernel_information` of the queries.
    query_self_similarity : ndarray of shape (n_queries,)
        k(x*, x*).
    curvature : float
        c, the likelihood's curvature per training row.
    prior_variance : float
        A, the prior variance of the added function's weight.

    Returns
    -------
    ndarray of shape (n_queries,)
    """
    if not prior_variance > 0:  # targets without spread leave nothing to be uncertain about
        return np.zeros(len(query_information))
    return query_self_similarity**2 / (1.0 / prior_variance + curvature * query_information)
