"""The classifier's per-feature RBF coefficients: which features matter, learned by the evidence
of the regressor's fits to the class indicators, at the overall width of "scale".

The Laplace approximation of the classifier's own evidence favours kernels narrower than those
that predict best (see gamma="evidence"), and so does the Gaussian evidence of a fit to 0/1
indicators, whose steps a narrow kernel follows more closely. What the indicators' evidence does
tell is how the width is shared among the features: a feature whose coefficient falls towards
zero does not separate the classes. So the coefficients keep that share and the overall width
of "scale".
"""

import numpy as np
from sklearn.utils.parallel import Parallel, delayed

from ._regressor import RelevanceVectorRegressor


def class_indicator_coefficients(rows, fit_intercept, max_iter, n_jobs, seed):
    """Per-feature coefficients for the classifier on the width search's ``rows``, whose
    features have unit variance.

    For two classes one regression learns per-feature coefficients (the regressor's
    gamma="per-feature", on the same candidates) for the indicator of the second class, and
    they are scaled to add up to 1: the sum of the coefficients 1 / n_features that "scale"
    gives each of n_features unit-variance features. For more classes, one regression per
    class, in up to ``n_jobs`` threads, and the mean of their coefficients so scaled: each
    class's shares of the width, so that a feature that matters to any class keeps a share.

    Parameters
    ----------
    rows : SearchRows
        Inputs (dense, unit variance), labels, row weights (None) and candidates of the search.
    fit_intercept : bool
    max_iter : int
    n_jobs : int or None
    seed : int
        The regressions' ``random_state``: each draws the rows of its searches alike.

    Returns
    -------
    ndarray of shape (n_features,)
        The coefficients, in the units of ``rows.X``; those of "scale" where the regressions
        learned none that add up to a positive finite number.
    """
    X, y, sample_weight, candidates = rows
    n_features = X.shape[1]
    classes = np.unique(y)

    def learned(label):
        # Whatever these fits would warn of concerns the regressions, not the classifier.
        regressor = RelevanceVectorRegressor()._quiet_copy(
            gamma="per-feature", candidates=candidates, fit_intercept=fit_intercept,
            max_iter=max_iter, calibration_folds=None, random_state=seed)
        regressor.fit(X, (y == label).astype(np.float64), sample_weight=sample_weight)
        return np.broadcast_to(regressor.gamma_, (n_features,))

    per_class = Parallel(n_jobs=n_jobs, prefer="threads")(
        delayed(learned)(label) for label in (classes[1:] if len(classes) == 2 else classes))
    # Each class's shares of the width, averaged: a regression that prefers a far narrower
    # kernel (a class of a few rows, say) would otherwise outweigh the others. Shares that each
    # add up to 1 average to shares that do.
    return np.mean([shares(coefficients) for coefficients in per_class], axis=0)


def shares(coefficients):
    """``coefficients`` scaled to add up to 1; equal shares where they add up to no positive
    finite number."""
    total = np.sum(coefficients)
    if not (np.isfinite(total) and total > 0):
        return np.full(len(coefficients), 1.0 / len(coefficients))
    return coefficients / total
