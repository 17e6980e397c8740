"""The estimators' fit steps for training inputs in a dask.array: validation that computes
nothing large, the candidate basis persisted on the workers, the engine run over it, and the
few training rows that a fitted model keeps, gathered as NumPy."""

import dask.array as da
import numpy as np
from sklearn.utils.validation import (
    _check_feature_names,
    _check_n_features,
    _check_y,
    check_consistent_length,
)

from _korvane_bindings import Korvane

from ._basis import kernel_basis
from ._column_source import DaskColumnSource


def is_dask_array(X):
    return isinstance(X, da.Array)


def validate_training_data(estimator, X, y, *, dtype=None, ensure_min_samples=1,
                           y_numeric=False):
    """What ``validate_data(estimator, X, y)`` checks, without computing X.

    The basis is cast to float64 chunk by chunk on the workers whatever `dtype` says, and
    non-finite values in X are reported by the fit, from the column norms of the basis.

    Returns
    -------
    X : dask.array.Array of shape (n_samples, n_features)
    y : ndarray of shape (n_samples,)
    """
    if X.ndim != 2:
        raise ValueError(f"Expected a 2-D dask array, got {X.ndim} dimensions.")
    if X.shape[0] < ensure_min_samples:
        raise ValueError(f"Found array with {X.shape[0]} sample(s) (shape={X.shape}) while a "
                         f"minimum of {ensure_min_samples} is required.")
    _check_feature_names(estimator, X, reset=True)
    _check_n_features(estimator, X, reset=True)
    y = _check_y(np.asarray(y), y_numeric=y_numeric, estimator=estimator)
    check_consistent_length(X, y)
    return X, y


def candidate_basis(X, kernel, kernel_params):
    """The candidate basis persisted on the workers (see ``korvane._base.candidate_basis``).

    Returns
    -------
    DaskColumnSource of shape (n_samples, n_candidates)
    """
    if isinstance(kernel, str) and kernel == "precomputed" and X.shape[0] != X.shape[1]:
        raise ValueError(f"A precomputed kernel must be square; got shape {X.shape}.")
    if kernel is None or isinstance(kernel, str) and kernel == "precomputed":
        return DaskColumnSource(X)
    return DaskColumnSource(kernel_basis(X, kernel=kernel, **kernel_params))


def run_engine(source, targets, settings, options):
    """One fit over the source's columns (see ``korvane._base.run_engine``)."""
    from .. import _engine

    targets = np.ascontiguousarray(targets, dtype=np.float64)
    return _engine.inference(Korvane(**settings), source, targets, **options)


def column_scales(source, columns):
    """The engine's scales of the given columns (see ``korvane._base.column_scales``), from the
    norms the fit already computed."""
    n_samples, _ = source.shape
    norms, _ = source.measure_columns()
    norms = np.append(norms, np.sqrt(n_samples))  # the bias column last
    scales = norms[columns]
    scales[scales == 0.0] = 1.0
    return scales


def training_rows(X, rows):
    """Rows of the training inputs, gathered: the centres of the kept kernel functions."""
    return np.asarray(X[np.asarray(rows)].compute(), dtype=np.float64)


def gathered(X):
    """The training inputs, gathered: what prediction needs of every training row."""
    return np.asarray(X.compute(), dtype=np.float64)
