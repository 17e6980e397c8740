"""What sample weights make of a fit: validated weights, the training rows that count, and the
weighted moments that stand in for plain ones, so that an integer weight fits the model of its row
repeated (the regressor's calibration folds excepted: they split the rows as given)."""

import numpy as np
import scipy.sparse as sp
from sklearn.utils.validation import _check_sample_weight

from ._fit_steps import is_precomputed


# Rows whose weights average less than this count as so few observations that the fit is
# likely not the one meant.
_FEWEST_OBSERVATIONS_PER_ROW = 0.5


class SampleWeightWarning(UserWarning):
    """Warn that the sample weights add up to far fewer observations than there are rows.

    A weight counts its row as that many observations, so weights meant as relative
    importances, such as weights that sum to 1, leave the fit with little evidence. A fit warns
    when the weights of the rows that count average less than 1/2; scaling the weights to a
    mean of 1 gives each row the evidence of one observation.

    See Also
    --------
    RelevanceVectorRegressor.fit : Takes the weights as counts of observations.
    RelevanceVectorClassifier.fit : Takes them in the same way.

    Examples
    --------
    >>> import warnings
    >>> import numpy as np
    >>> from korvane import RelevanceVectorRegressor, SampleWeightWarning
    >>> from korvane.datasets import make_sinc_regression
    >>> X, y = make_sinc_regression(100, noise=0.1, random_state=0)
    >>> weights = np.full(100, 1 / 100)
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     model = RelevanceVectorRegressor(gamma=0.1, calibration_folds=None)
    ...     model = model.fit(X, y, sample_weight=weights)
    >>> [warning.category.__name__ for warning in caught]
    ['SampleWeightWarning']
    """


def rows_that_count(X, y, sample_weight, kernel, warn):
    """The training rows of positive weight, and their weights.

    A row of weight zero is removed before the fit, as if it had never been given: with a
    kernel basis it would otherwise still be the centre of a candidate function, which the fit
    on the other rows does not have.

    Parameters
    ----------
    X : array of shape (n_samples, n_features)
        Validated training inputs; for ``kernel="precomputed"`` the square kernel matrix,
        whose columns go with its rows.
    y : ndarray of shape (n_samples,)
    sample_weight : array-like of shape (n_samples,), float or None
    kernel : str, callable or None
    warn : callable
        ``warn(message, category)``, which gives the warning below: the estimator's, whose
        copies fitted for its own use keep their warnings to themselves.

    Returns
    -------
    X, y : the rows of positive weight
    weights : ndarray of shape (n_kept,) or None
        None without ``sample_weight`` or when every weight is 1: the unweighted fit.
    kept : ndarray of shape (n_samples,) or None
        Which of the given rows are kept; None when every row is.

    Raises
    ------
    ValueError
        For negative weights, or weights that are all zero.

    Warns
    -----
    SampleWeightWarning
        When the weights of the rows that count average less than 1/2.
    """
    if sample_weight is None:
        return X, y, None, None
    weights = _check_sample_weight(sample_weight, X, dtype=np.float64, ensure_non_negative=True)
    if not np.any(weights > 0):
        raise ValueError("Sample weights must contain at least one non-zero number.")
    if np.all(weights == 1):
        return X, y, None, None
    kept = weights > 0
    n_rows, total = int(np.count_nonzero(kept)), float(np.sum(weights))
    if total < _FEWEST_OBSERVATIONS_PER_ROW * n_rows:
        warn(
            f"The sample weights add up to {total:.3g} observations for {n_rows} rows: a weight "
            "counts its row as that many observations (an integer weight is the row repeated), "
            "so the fit sees the evidence of that few. If the weights are relative, scale them "
            f"to a mean of 1 (sample_weight * {n_rows} / sum(sample_weight)).",
            SampleWeightWarning,
        )
    if np.all(kept):
        return X, y, weights, None
    rows = np.flatnonzero(kept)
    X = X[rows][:, rows] if is_precomputed(kernel) else X[rows]
    return X, y[kept], weights[kept], kept


def weighted_mean(values, weights, axis=None):
    """The mean of values, each counting ``weights`` times along ``axis``; the plain mean for
    None."""
    if weights is None:
        return np.mean(values, axis=axis)
    return np.average(values, axis=axis, weights=weights)


def input_variance(X, weights):
    """The variance of all the entries of X, those of row n counting ``weights[n]`` times; X
    may be a dask.array, of which only the result is computed."""
    if sp.issparse(X):
        # The stored entries give the weighted means of the entries and of their squares
        # without the zeros ever being formed.
        row_weights = np.ones(X.shape[0]) if weights is None else weights
        count = float(np.sum(row_weights)) * X.shape[1]
        mean = float(np.sum(X.T @ row_weights)) / count
        mean_square = float(np.sum(X.multiply(X).T @ row_weights)) / count
        return mean_square - mean**2
    if weights is None:
        return float(X.var())
    row_weights = weights[:, None]
    count = float(np.sum(weights)) * X.shape[1]
    mean = float((X * row_weights).sum()) / count
    return float((((X - mean) ** 2) * row_weights).sum()) / count


def column_variances(X, weights):
    """The variance of each column of X, row n counting ``weights[n]`` times (once without
    weights); X may be sparse, or a dask.array of which only the result is computed."""
    row_weights = np.ones(X.shape[0]) if weights is None else np.asarray(weights)
    total = float(np.sum(row_weights))
    if sp.issparse(X):
        mean = np.asarray(X.T @ row_weights).ravel() / total
        mean_square = np.asarray(X.multiply(X).T @ row_weights).ravel() / total
        return np.maximum(mean_square - mean**2, 0.0)
    mean = np.asarray((X * row_weights[:, None]).sum(axis=0)) / total
    return np.asarray((((X - mean) ** 2) * row_weights[:, None]).sum(axis=0)) / total
