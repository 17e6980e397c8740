"""What the relevance vector estimators share: their parameters, the choice of the selection
threshold, the fit of one model per target column on a shared candidate basis, and prediction.
Where the training data live is the business of the fit steps (:mod:`korvane._fit_steps`)."""

from numbers import Integral, Real

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics.pairwise import PAIRWISE_KERNEL_FUNCTIONS
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

from _korvane_bindings import Likelihood

from ._augmentation import added_variance, query_kernel_information, self_similarity
from ._blas_threads import engine_inference, numpy_blas_on_one_thread
from ._binary_passes import MOST_PASSES, fit_by_passes
from ._centres import Centres, resolve_centres
from ._condensed import condensed_problem
from ._fit_steps import (evaluates_kernel, is_precomputed, overflowed_kernel_message,
                         sparse_formats)
from ._kernel_values import kernel_values
from ._kernel_width import KernelWidth
from ._posterior import posterior_from_result, stack_posteriors
from ._warnings import SparsityWarning, Warns
from ._weights import weighted_mean

# The engine counts iterations in a signed 32-bit integer.
_LARGEST_MAX_ITER = 2**31 - 1


def addition_threshold(selection, kernel, n_samples, n_candidates):
    """The gain in nats that a candidate must exceed to enter the model.

    Parameters
    ----------
    selection : {"auto", "evidence", "bic", "ric"} or float
        "evidence" admits every candidate the marginal likelihood favours (0 nats), "bic" asks
        for ln(n_samples) / 2 nats, the Bayesian information criterion's price of a parameter,
        and "ric" for ln(n_candidates) nats, the risk inflation criterion's price of choosing
        among n_candidates. "auto" is "ric" for ``kernel=None``, where the candidates are
        features to select among, and "evidence" for a kernel basis. A number is the threshold
        itself.
    kernel : str, callable or None
        The estimator's kernel.
    n_samples, n_candidates : int
        Rows and candidate columns of the basis.

    Returns
    -------
    float
    """
    if selection == "auto":
        selection = "ric" if kernel is None else "evidence"
    if selection == "evidence":
        return 0.0
    if selection == "bic":
        return float(np.log(n_samples) / 2)
    if selection == "ric":
        return float(np.log(max(n_candidates, 1)))
    return float(selection)


class BaseRelevanceVector(Warns, KernelWidth, BaseEstimator):
    """Parameters, basis and prediction shared by the regressor and the classifier."""

    _parameter_constraints: dict = {
        "kernel": [StrOptions(set(PAIRWISE_KERNEL_FUNCTIONS) | {"precomputed"}), callable, None],
        "gamma": [StrOptions({"scale", "auto", "evidence"}),
                  Interval(Real, 0.0, None, closed="neither"), "array-like"],
        "degree": [Interval(Integral, 0, None, closed="left")],
        "coef0": [Interval(Real, None, None, closed="neither")],
        "fit_intercept": ["boolean"],
        "selection": [StrOptions({"auto", "evidence", "bic", "ric"}),
                      Interval(Real, 0.0, None, closed="left")],
        "tol": [Interval(Real, 0.0, None, closed="left")],
        "max_iter": [Interval(Integral, 1, _LARGEST_MAX_ITER, closed="both")],
        "verbose": ["verbose"],
        "prioritize_addition": ["boolean"],
        "prioritize_deletion": ["boolean"],
        "candidates": [StrOptions({"auto"}), Interval(Integral, 1, None, closed="left"),
                       "array-like", "sparse matrix"],
        "random_state": ["random_state"],
        "n_jobs": [Integral, None],
    }

    # Set on a width search's own fits, which stop once they keep more than half their
    # candidates (see _engine_options).
    _stops_once_interpolating = False

    def __init__(
        self,
        kernel="rbf",
        *,
        gamma="scale",
        degree=3,
        coef0=0.0,
        fit_intercept=True,
        selection="auto",
        tol=0.01,
        max_iter=10000,
        verbose=False,
        prioritize_addition=False,
        prioritize_deletion=True,
        candidates="auto",
        random_state=None,
        n_jobs=None,
    ):
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.fit_intercept = fit_intercept
        self.selection = selection
        self.tol = tol
        self.max_iter = max_iter
        self.verbose = verbose
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.candidates = candidates
        self.random_state = random_state
        self.n_jobs = n_jobs

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.pairwise = is_precomputed(self.kernel)
        tags.input_tags.sparse = bool(sparse_formats(self.kernel))
        return tags

    def _engine_settings(self, likelihood):
        return {
            "likelihood": likelihood,
            "iterations": self.max_iter,
            "use_bias": self.fit_intercept,
            "verbose": bool(self.verbose),
            "prioritize_addition": self.prioritize_addition,
            "prioritize_deletion": self.prioritize_deletion,
        }

    def _engine_options(self, n_samples, n_candidates, sample_weight):
        # Weighted rows count as many observations as their weights add up to.
        n_observations = n_samples if sample_weight is None else float(np.sum(sample_weight))
        options = {
            "tol": float(self.tol),
            "addition_threshold": addition_threshold(self.selection, self.kernel,
                                                     n_observations, n_candidates),
            "bar_losing_actions": True,
            # Newton steps from the previous mode reach it in a handful of passes over the kept
            # functions where L-BFGS takes dozens, to the same gradient norm.
            "mode_search": "newton",
        }
        if sample_weight is not None:
            options["sample_weight"] = sample_weight
        if self._stops_once_interpolating:
            # Such a fit is declared to interpolate (see _sparsity_warning) whatever it does next.
            options["most_kept"] = n_candidates // 2
        return options

    def _kernel_params(self):
        if callable(self.kernel):
            return {}  # pairwise_kernels would hand them to the callable
        return {"gamma": self._gamma, "degree": self.degree, "coef0": self.coef0,
                "filter_params": True}

    def _augments_queries(self):
        """Whether the candidates are kernel functions centred on the training rows, so that a
        query has a function of its own to add."""
        return self.kernel is not None

    def _fit_all_or_nothing(self, X, y, sample_weight):
        """Run ``_fit`` on a copy of the estimator and take over its attributes only when the
        whole fit has succeeded: a fit that fails or is interrupted, in the engine or in the
        calibration folds, leaves the previous model whole."""
        staged = type(self).__new__(type(self))
        vars(staged).update(vars(self))
        staged._fit(X, y, sample_weight)
        vars(self).clear()
        vars(self).update(vars(staged))
        return self

    def _fit_posteriors(self, steps, X, target_columns, settings, sample_weight=None,
                        sums=None, training_inputs=None):
        """Fit one model per target column on a shared candidate basis.

        Parameters
        ----------
        steps : FitSteps
            Where the training data live.
        X : array of shape (n_samples, n_features)
            Validated training inputs, the rows of weight zero removed.
        target_columns : ndarray of shape (n_samples, n_fits)
            Targets of each fit.
        settings : dict
            Keyword arguments of the engine.
        sample_weight : ndarray of shape (n_samples,) or None
            Positive weight of each row; None for the unweighted fit.
        sums : RowSums or None
            For a fit with Gaussian noise on centres, the sums of the rows (see
            :mod:`korvane._condensed`), which stand in for X, the targets and the weights.
        training_inputs : array of shape (n_samples, n_features) or None
            The training inputs in the caller's units, where X holds them as the kernel reads
            them (None: X itself); binary fits on centres by passes move the centres to rows
            of them.

        Returns
        -------
        StackedPosterior
            In the units of the candidate basis and of the targets given.
        """
        if sums is not None:
            self._centre_weights = sums.nearest_counts
            return self._fit_condensed_rows(sums, settings)
        if (self._centres is not None and settings["likelihood"] == Likelihood.Bernoulli
                and steps.fits_binary_problems_by_passes):
            inputs = X if training_inputs is None else training_inputs
            return self._fit_binary_by_passes(X, target_columns, settings, sample_weight,
                                              lambda rows: steps.training_rows(inputs, rows))
        if self._centres is None:
            basis = steps.candidate_basis(X, self.kernel, self._kernel_params())
        else:
            basis, self._centre_weights = steps.centre_basis(
                X, self._kernel_centres(), self.kernel, self._kernel_params(), sample_weight)
        options = self._engine_options(*basis.shape, sample_weight)

        def fit_problem(targets):
            return posterior_from_result(steps.run_engine(basis, targets, settings, options),
                                         self.fit_intercept)

        try:
            posteriors = steps.map(fit_problem, target_columns.T, self.n_jobs)
        except ValueError as error:
            # Inputs in memory are checked, their kernel too, before the engine runs; a basis
            # on Dask workers is measured by the engine.
            if not (evaluates_kernel(self.kernel) and "basis must contain only finite values"
                    in str(error)):
                raise
            raise ValueError(overflowed_kernel_message(self.kernel, inputs_checked=False)) \
                from error
        self._warn_unconverged(posteriors)
        return stack_posteriors(posteriors, self.fit_intercept)

    def _fit_condensed_rows(self, sums, settings):
        """One fit per target column of the rows behind ``sums``, on their condensed form."""
        options = self._engine_options(sums.weight, len(self._centres), None)
        posteriors = []
        for target in range(sums.products.shape[1]):
            columns, targets, condensed_rows = condensed_problem(sums, target)
            result = engine_inference(settings, columns, targets,
                                      condensed_rows=condensed_rows, **options)
            posteriors.append(posterior_from_result(result, self.fit_intercept))
        self._warn_unconverged(posteriors)
        return stack_posteriors(posteriors, self.fit_intercept)

    def _fit_binary_by_passes(self, X, labels, settings, sample_weight, training_rows):
        """Binary fits on the centres by passes over the rows (:mod:`korvane._binary_passes`),
        which move centres drawn from the rows: ``training_rows(rows)`` gives the points of the
        centres' new rows in the caller's units (X holds them as the kernel reads them)."""
        centres = self._kernel_centres()
        options = self._engine_options(X.shape[0], len(self._centres), None)
        # The passes alternate between NumPy's products and the engine's fits.
        with numpy_blas_on_one_thread():
            posteriors, self._centre_weights, moved_rows = fit_by_passes(
                X, labels.astype(np.float64), sample_weight, centres, self.kernel,
                self._kernel_params(), settings, options, centre_rows=self._centres.rows)
        if moved_rows is not None:
            self._centres = Centres(training_rows(moved_rows), moved_rows)
        if not all(posterior.converged for posterior in posteriors):
            self._warn(
                f"{type(self).__name__} made {MOST_PASSES} passes over the rows without "
                "settling on a model: the last pass still changed the evidence by more than "
                "tol. Its model is returned; a larger tol settles sooner.",
                ConvergenceWarning,
            )
        return stack_posteriors(posteriors, self.fit_intercept)

    def _warn_unconverged(self, posteriors):
        if not all(posterior.converged for posterior in posteriors):
            self._warn(
                f"{type(self).__name__} reached max_iter={self.max_iter} before the marginal "
                "likelihood converged; increase max_iter.",
                ConvergenceWarning,
            )

    def _resolve_centres(self, steps, X, sample_weight):
        """Set the centres of the candidate functions (None: every training row)."""
        self._centres = None
        if evaluates_kernel(self.kernel):
            self._centres = resolve_centres(self.candidates, X, sample_weight, self.random_state,
                                            steps.training_rows)
        elif not (isinstance(self.candidates, str) and self.candidates == "auto"):
            features = "the input features" if self.kernel is None else "the kernel's columns"
            raise ValueError(f"candidates={self.candidates!r} sets the centres of a kernel "
                             f"evaluated on the inputs; with kernel={self.kernel!r} the "
                             f"candidates are {features}. Leave candidates='auto'.")

    def _n_candidates(self, X):
        """How many candidate functions the fit had to choose from: with a kernel on every row,
        its distinct rows in memory (a row repeated offers one function, as a row weighted
        does)."""
        if self._centres is not None:
            return len(self._centres)
        if self.kernel is None:
            return X.shape[1]
        if sp.issparse(X):
            rows = X.tocsr()
            distinct = set()
            for start, end in zip(rows.indptr[:-1], rows.indptr[1:]):
                order = np.argsort(rows.indices[start:end])
                distinct.add((rows.indices[start:end][order].tobytes(),
                              rows.data[start:end][order].tobytes()))
            return len(distinct)
        if isinstance(X, np.ndarray):
            return len(np.unique(X, axis=0))
        return X.shape[0]

    def _record_kept_functions(self, steps, X, relevant, sample_weight, kept):
        """Set the attributes that locate the kept functions and what prediction at a query
        needs of the training rows.

        Parameters
        ----------
        steps : FitSteps
        X : array of shape (n_samples, n_features)
            Validated training inputs, the rows of weight zero removed.
        relevant : ndarray of shape (n_kept,)
            The candidates kept, numbered among the columns of the basis of X.
        sample_weight : ndarray of shape (n_samples,) or None
        kept : ndarray of bool or None
            Which of the rows the caller gave are those of X, when rows of weight zero were
            removed (see :func:`korvane._weights.rows_that_count`).
        """
        centres = self._centres
        if centres is not None:
            # Kept centres, numbered by the rows the caller gave (or by the rows of the centres
            # the caller gave); prediction's sums over the training rows run over the centres,
            # each standing for the rows nearest to it.
            rows = relevant if centres.rows is None else centres.rows[relevant]
            self.relevant_indices_ = (np.flatnonzero(kept)[rows]
                                      if kept is not None and centres.rows is not None else rows)
            self.relevance_vectors_ = centres.points[relevant]
            self.X_fit_ = centres.points
            self._row_weights = self._centre_weights
            return
        # Kernel candidates are numbered by the rows the caller gave, those of weight zero too.
        self.relevant_indices_ = (np.flatnonzero(kept)[relevant]
                                  if kept is not None and self.kernel is not None
                                  else relevant)
        self.relevance_vectors_ = (steps.training_rows(X, relevant)
                                   if evaluates_kernel(self.kernel) else None)
        self.X_fit_ = steps.gathered(X) if evaluates_kernel(self.kernel) else None
        # What each training row counts for in the sums over them at a query: over the rows of
        # X_fit_, or for a precomputed kernel over every column of the caller's query kernels.
        self._row_weights = sample_weight
        if is_precomputed(self.kernel):
            if kept is not None:
                self._row_weights = np.zeros(len(kept))
                self._row_weights[kept] = sample_weight
            # What a query's kernel with itself is taken to be: the training kernel's diagonal
            # is known, a query's is not.
            self._self_similarity = float(weighted_mean(np.diagonal(steps.gathered(X)),
                                                        sample_weight))

    def _sparsity_warning(self, n_candidates, extra_findings=()):
        """Warn when the fit is no sparse model: it kept most of its candidate functions (only
        a kernel basis is expected to be sparse), or one of ``extra_findings`` holds."""
        findings = list(extra_findings)
        n_kept = len(self.relevant_indices_)
        if self._augments_queries() and n_kept > n_candidates / 2:
            findings.insert(0, f"kept {n_kept} of its {n_candidates} candidate functions")
        if not findings:
            return
        if self.kernel is None:
            cause = ("more candidate features than the data support; try a selection threshold "
                     "such as selection='ric'")
        else:
            width = f" (gamma={self._gamma:.3g})" if evaluates_kernel(self.kernel) else ""
            cause = (f"a kernel too narrow for the data{width}; try a wider kernel (a smaller "
                     "gamma) or a selection threshold such as selection='bic'")
        self._warn(
            f"{type(self).__name__} {' and '.join(findings)}: this is not a sparse model, and it "
            f"may interpolate noise. The likely cause is {cause}.",
            SparsityWarning,
        )

    def _kept_basis(self, X):
        """The kept functions, then the bias column, evaluated at validated inputs X."""
        if evaluates_kernel(self.kernel) and len(self.relevant_indices_):
            basis = kernel_values(self._kernel_inputs(X),
                                  self._kernel_inputs(self.relevance_vectors_), self.kernel,
                                  self._kernel_params())
        else:  # also the empty basis of a model that kept only its intercept
            basis = X[:, self.relevant_indices_]
            if sp.issparse(basis):  # the kept columns only: queries x kept functions
                basis = basis.toarray()
        if self.fit_intercept:
            basis = np.hstack([basis, np.ones((X.shape[0], 1))])
        return basis

    def _linear_predictor_moments(self, X, with_variance=True):
        """Posterior mean and variance of each fit's linear predictor at X.

        For a kernel basis the variance includes what the function centred on each query adds
        (see :mod:`korvane._augmentation`).

        Returns
        -------
        mean : ndarray of shape (n_samples, n_fits)
        variance : ndarray of shape (n_samples, n_fits), or None without ``with_variance``
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, accept_sparse=sparse_formats(self.kernel),
                          reset=False)
        design = self._kept_basis(X)
        coef = np.atleast_2d(self.coef_)
        intercept = np.atleast_1d(self.intercept_)
        weights = np.hstack([coef, intercept[:, None]]) if self.fit_intercept else coef
        mean = design @ weights.T
        if not with_variance:
            return mean, None
        sigma = np.reshape(self.sigma_, (len(weights),) + np.shape(self.sigma_)[-2:])
        variance = np.einsum("ni,fij,nj->nf", design, sigma, design, optimize=True)
        if self._augments_queries():
            params = {} if is_precomputed(self.kernel) else self._kernel_params()
            information = query_kernel_information(
                self._kernel_inputs(X), self._kernel_inputs(self.X_fit_), self.kernel, params,
                self._row_weights)
            query_self = (np.full(X.shape[0], self._self_similarity) if is_precomputed(self.kernel)
                          else self_similarity(self._kernel_inputs(X), self.kernel, params))
            for fit, (curvature, prior_variance) in enumerate(
                    zip(self._curvature, self._query_prior_variance)):
                variance[:, fit] += added_variance(information, query_self, curvature,
                                                   prior_variance)
        return mean, variance
