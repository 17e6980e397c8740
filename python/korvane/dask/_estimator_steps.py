"""The estimators' fit steps for training inputs in a dask.array: validation that computes
nothing large, the candidate basis persisted on the workers, the engine run over it, and the
training rows that a fitted model keeps, gathered as NumPy."""

import dask
import dask.array as da
import numpy as np
from sklearn.utils.validation import (
    _check_feature_names,
    _check_n_features,
    _check_y,
    check_consistent_length,
)

from _korvane_bindings import Korvane

from .._condensed import combined, pass_step, rounded_result, row_sums
from .._fit_steps import FitSteps, is_precomputed
from ._basis import kernel_basis
from ._column_source import DaskColumnSource


class DaskSteps(FitSteps):
    """Training inputs in a dask.array, whose basis stays on the workers."""

    def validate(self, estimator, X, y, *, dtype=None, ensure_min_samples=1, y_numeric=False):
        """What ``validate_data(estimator, X, y)`` checks, without computing X.

        The basis is cast to float64 chunk by chunk on the workers whatever `dtype` says, and
        non-finite values in X are reported by the fit, from the column norms of the basis.
        """
        if X.ndim != 2:
            raise ValueError(f"Expected a 2-D dask array, got {X.ndim} dimensions.")
        if X.shape[0] < ensure_min_samples:
            raise ValueError(f"Found array with {X.shape[0]} sample(s) (shape={X.shape}) while "
                             f"a minimum of {ensure_min_samples} is required.")
        _check_feature_names(estimator, X, reset=True)
        _check_n_features(estimator, X, reset=True)
        y = _check_y(np.asarray(y), y_numeric=y_numeric, estimator=estimator)
        check_consistent_length(X, y)
        return X, y

    def check_finite(self, X):
        """One pass over the chunks where they are stored."""
        if not bool(da.isfinite(X).all().compute()):
            raise ValueError("Input X contains values that are not finite (NaN or infinity).")

    def candidate_basis(self, X, kernel, kernel_params):
        """A :class:`DaskColumnSource` over the basis persisted on the workers."""
        if is_precomputed(kernel) and X.shape[0] != X.shape[1]:
            raise ValueError(f"A precomputed kernel must be square; got shape {X.shape}.")
        if kernel is None or is_precomputed(kernel):
            return DaskColumnSource(X)
        return DaskColumnSource(kernel_basis(X, kernel=kernel, **kernel_params))

    def centre_basis(self, X, centres, kernel, kernel_params, weights):
        """A :class:`DaskColumnSource` over the kernel between the rows and the centres,
        persisted on the workers, and the weight of the rows nearest each centre."""
        basis = kernel_basis(X, centres, kernel=kernel, **kernel_params)
        nearest = da.argmax(basis, axis=1).compute()
        counts = np.bincount(nearest, weights=weights, minlength=centres.shape[0])
        return DaskColumnSource(basis), counts.astype(np.float64)

    def row_sums(self, X, targets, weights, centres, kernel, kernel_params, fit_intercept,
                 n_folds, progress):
        """Each row chunk's sums computed where it is stored and added up pairwise on the
        workers: what reaches the client is one set of sums, 2 C^2 numbers per fold (the
        sums and their rounding errors).

        The chunks are cut at multiples of the pass's block, so that they hold the blocks of
        the pass in memory and the sums equal its sums, whatever the chunks of X."""
        step = pass_step(centres.shape[0] + bool(fit_intercept), n_folds, X.shape[0])
        X = X.rechunk({0: step * max(1, round(max(X.chunks[0]) / step)), 1: -1})
        starts = np.cumsum((0,) + X.chunks[0])
        parts = [
            dask.delayed(row_sums)(block, targets[start:stop],
                                   None if weights is None else weights[start:stop], centres,
                                   kernel, kernel_params, fit_intercept, n_folds, None, start,
                                   X.shape[0])
            for block, start, stop in zip(X.to_delayed().ravel(), starts[:-1], starts[1:])
        ]
        while len(parts) > 1:
            parts = [dask.delayed(combined)(*parts[i:i + 2]) if i + 1 < len(parts) else parts[i]
                     for i in range(0, len(parts), 2)]
        return rounded_result(parts[0].compute())

    def run_engine(self, source, targets, settings, options):
        from .. import _engine

        targets = np.ascontiguousarray(targets, dtype=np.float64)
        return _engine.inference(Korvane(**settings), source, targets, **options)

    def map(self, function, items, n_jobs):
        """One at a time: a fit keeps the whole cluster busy, and holds the interpreter lock
        while it asks the cluster."""
        return [function(item) for item in items]

    def training_rows(self, X, rows):
        return np.asarray(X[np.asarray(rows)].compute(), dtype=np.float64)

    def gathered(self, X):
        return np.asarray(X.compute(), dtype=np.float64)
