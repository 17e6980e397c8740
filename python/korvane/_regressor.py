"""Relevance vector regression: a sparse Bayesian kernel regressor with predictive uncertainty."""

import time
from numbers import Integral, Real

import numpy as np
from sklearn.base import RegressorMixin, _fit_context
from sklearn.utils._param_validation import Interval, StrOptions

from _korvane_bindings import Likelihood

from ._base import BaseRelevanceVector
from ._fit_steps import evaluates_kernel, is_precomputed, steps_for
from ._targets import target_units
from ._weights import rows_that_count, weighted_mean

# A noise estimate below this fraction of the targets' spread has collapsed onto the data.
_COLLAPSED_NOISE = 1e-2


def _standardised_moments(standardised, sample_weight):
    """sum(w s^2), sum(w s) and sum(w) of the standardised targets s (w = 1 without weights)."""
    weights = np.ones(len(standardised)) if sample_weight is None else sample_weight
    return (float(weights @ standardised**2), float(weights @ standardised),
            float(np.sum(weights)))


class RelevanceVectorRegressor(RegressorMixin, BaseRelevanceVector):
    """Relevance vector machine for regression.

    A Bayesian linear model over candidate basis functions, by default a kernel centred on each
    training input, with an independent zero-mean Gaussian prior on each weight whose precision
    is fitted by maximising the marginal likelihood. Most precisions grow without bound, which
    removes their functions from the model: the fit keeps a few relevance vectors. The targets
    carry Gaussian noise whose precision is fitted too, unless it is fixed.

    The predictive standard deviation adds three parts: the noise, the posterior uncertainty of
    the kept weights, and, for a kernel basis, the uncertainty of a function centred on the
    query that the model does not have. That last part is small among the training inputs and
    grows away from them to the targets' spread, where a sparse model alone would claim to
    know as much as anywhere. A cross-validation then scales the whole so that it matches the
    errors on held-out rows (``calibration_folds``). A fit that keeps most of its kernel
    functions, or whose noise estimate collapses far below the targets' spread, interpolates
    rather than selects; it warns with :class:`korvane.SparsityWarning`. The fit is the same in
    any units of the targets: it runs on the targets standardised, and reports every attribute
    in the caller's units (see :meth:`fit`), which hold the squares of the targets' spread:
    spreads outside 1e-150 to 1e150 are refused.

    The gallery shows it at work: :ref:`sphx_glr_auto_examples_plot_sinc_regression.py`,
    :ref:`sphx_glr_auto_examples_plot_kernel_width.py`,
    :ref:`sphx_glr_auto_examples_plot_log_marginal_likelihood.py` and
    :ref:`sphx_glr_auto_examples_plot_large_n.py`.

    Parameters
    ----------
    kernel : {"rbf", "linear", "poly", "sigmoid", "precomputed"}, callable or None, \
            default="rbf"
        The candidate basis functions. A kernel name that
        :func:`sklearn.metrics.pairwise.pairwise_kernels` knows (any of its kernels) gives one
        function per training input, the kernel centred there. "precomputed" takes ``X`` as the
        kernel matrix: of shape (n_samples, n_samples) in ``fit`` and (n_queries, n_samples)
        against the training inputs in ``predict``. A callable is called by
        ``pairwise_kernels`` on each pair of rows and returns their kernel value. None takes the
        input features themselves as the candidates, so that the fit selects features (as
        :class:`sklearn.linear_model.ARDRegression` does).
    gamma : {"per-feature", "evidence", "scale", "auto"}, float or array-like, \
            default="per-feature"
        Kernel coefficient of "rbf", "poly", "sigmoid" and the other kernels that have one, in
        inverse squared input units. "per-feature" gives the RBF kernel one coefficient per
        input feature, k(x, z) = exp(-sum_d gamma_d (x_d - z_d)^2), learned by the evidence. It
        starts from the single width that suits the features scaled to unit variance, chosen as
        "evidence" chooses one (on its grid of factors of two, unrefined, fitted on at most 1000
        of the search's rows), so that the units of no feature decide it, and from the better of
        its two neighbours on that grid; from each, a fit chooses its functions, precisions and
        noise, and with those held the coefficients climb the log marginal likelihood by L-BFGS
        on its gradient, for up to ten rounds, until a refit moves it by at most ``tol`` or
        three refits in a row fail to raise the best by more than ``tol``; the coefficients of
        the fit with the largest evidence over both climbs are kept. The search reads the
        features scaled to unit variance and the targets standardised, rounded to single
        precision, so that data in other units, or moved, learn the same coefficients. A
        feature whose coefficient falls towards zero no longer moves the kernel: the fit found
        it irrelevant. Kernels other than "rbf", and inputs of more than 1000 features, keep
        one width, chosen as "evidence" chooses it. "evidence" chooses the width whose fit has
        the largest log marginal likelihood: starting from the "scale" value it tries widths a
        factor of two apart, wider and then narrower, while that rises, then refines the best by
        factors of 2**0.5 and 2**0.25. A width whose fit keeps most of its functions or whose
        noise estimate collapses (see :class:`korvane.SparsityWarning`) is never chosen, nor
        approached by the refinement; a search's fit stops once it keeps more than half of its
        functions. Both searches fit without calibration on at most 5000
        rows drawn at random, on the fit's own centres; each width tried and each round costs
        such a fit. "scale" uses 1 / (n_features * X.var()) and "auto" uses 1 / n_features, as
        :class:`sklearn.svm.SVC` does. An array of n_features positive numbers gives the "rbf"
        kernel those coefficients, one per feature.
    degree : int, default=3
        Degree of the "poly" kernel.
    coef0 : float, default=0.0
        Independent term of the "poly" and "sigmoid" kernels.
    fit_intercept : bool, default=True
        Add a constant basis function that stays in the model, practically unpenalised.
    selection : {"auto", "evidence", "bic", "ric"} or float, default="auto"
        How much a candidate must raise the log marginal likelihood to enter the model.
        "evidence" admits every candidate the marginal likelihood favours; "bic" asks for
        ln(n_samples) / 2 nats, the Bayesian information criterion's price of a parameter;
        "ric" for ln(n_candidates) nats, the risk inflation criterion's price of choosing among
        n_candidates; a number is the price in nats. "auto" is "ric" for ``kernel=None``, where
        the candidates are features to choose among, and "evidence" for a kernel basis, whose
        functions often gain little alone and much together.
    tol : float, default=0.03
        Each iteration takes the addition, deletion or re-estimation that raises the log
        marginal likelihood most (``prioritize_addition`` and ``prioritize_deletion`` decide
        between kinds). The fit stops when that best action gains nothing, or is a
        re-estimation that gains at most ``tol`` nats or changes its precision by less than
        0.1 %. An addition or a deletion that would gain less than that re-estimation is then
        not made: a fit may stop with candidates that would each raise the log marginal
        likelihood a little.
    max_iter : int, default=10000
        Largest number of iterations; each adds, deletes or re-estimates one function.
    verbose : bool, default=False
        Print the engine's progress lines on standard output. They show the fit of the
        standardised targets: its noise standard deviation "s" is in units of the targets'
        spread, and its log marginal likelihood "L" is that of the standardised targets.
    prioritize_addition : bool, default=False
        Prefer adding a function to any other action whenever an addition that gains is proposed.
    prioritize_deletion : bool, default=True
        Prefer deleting a function to re-estimating one whenever a deletion that gains is proposed.
    candidates : "auto", int or array-like of shape (n_centres, n_features), default="auto"
        Where the kernel functions on offer are centred. "auto" centres one on every training
        row up to 1000 rows, and beyond that on 1000 rows drawn at random; an int draws that
        many rows (every row when it is at least n_samples); an array gives the centre points.
        The relevance vectors are the kept centres. On centres the fit reads the rows once, in
        blocks, condensing them to sums over the centres (memory n_centres^2 plus one block,
        never n_samples x n_samples), and the calibration folds come from the same pass.
        Only for a kernel evaluated on the inputs: ``kernel=None`` and "precomputed" need
        "auto".
    random_state : int, RandomState instance or None, default=None
        Draws the centres from the rows. Pass an int for the same centres at every fit.
    fixed_noise : bool, default=False
        Keep the noise precision at 1 / noise_std**2 instead of fitting it.
    noise_std : float, default=None
        Noise standard deviation, in target units: the starting value of the fitted noise, or
        its fixed value with ``fixed_noise``. None starts from the spread of the targets.
    calibration_folds : int or None, default=5
        Folds of the cross-validation that scales the predictive standard deviation so that it
        matches the errors of held-out rows; fold k holds out rows k, k + n_folds, ... Each
        fold refits the model, so a fit costs about that many fits more. More folds than rows
        of positive weight, or so many that a fold leaves fewer than two rows to fit on, are
        refused with a ValueError. None keeps the model's own standard deviation.
    n_jobs : int or None, default=None
        Threads that fit the calibration folds at once; None means 1 unless in a
        ``joblib.parallel_backend`` context, -1 means every core. The result does not depend on
        it. Dask inputs are fitted one fold at a time.

    Attributes
    ----------
    relevant_indices_ : ndarray of shape (n_relevance_vectors,)
        Indices of the kept candidates, ascending: training rows for a kernel (the rows of
        ``candidates`` when it gives the centres), input features for ``kernel=None``.
    relevance_vectors_ : {ndarray, sparse matrix} of shape (n_relevance_vectors, n_features) \
            or None
        The kept training rows, the centres of the kept kernel functions, sparse when the
        training inputs were. None for
        ``kernel=None`` and "precomputed", where the candidates are not centred on rows.
    coef_ : ndarray of shape (n_relevance_vectors,)
        Posterior mean weight of each kept function, in target units per basis unit.
    intercept_ : float
        Posterior mean intercept, in target units; 0.0 with ``fit_intercept=False``.
    alpha_ : ndarray of shape (n_relevance_vectors + fit_intercept,)
        Prior precision of each kept weight, in inverse squared weight units: the kept
        functions in the order of ``relevant_indices_``, then the intercept, whose practically
        flat prior is centred on the targets' weighted mean.
    sigma_ : ndarray of shape (n_relevance_vectors + fit_intercept, \
            n_relevance_vectors + fit_intercept)
        Posterior covariance of the kept weights, in squared weight units and in the order of
        ``alpha_``. It equals ``inv(beta_ * Phi.T @ Phi + diag(alpha_))``, with Phi the kept
        functions and then a column of ones, evaluated at the training inputs.
    beta_ : float
        Noise precision, in inverse squared target units; infinite for targets without
        spread, unless the noise is fixed.
    n_iter_ : int
        Iterations run.
    converged_ : bool
        False when the fit stopped at ``max_iter``.
    log_marginal_likelihood_trace_ : ndarray of shape (`n_iter_`,)
        Log marginal likelihood after each iteration, a log density of the targets in their
        units, without the constant -n_samples / 2 * log(2 pi) (with weights, n_samples is
        their sum).
    std_calibration_ : float
        The factor by which cross-validation scales the predictive standard deviation (1.0
        without ``calibration_folds``, for targets without spread, and when the training
        targets of every fold had none).
    gamma_ : float, ndarray of shape (n_features,) or None
        The kernel coefficient the fit used (one per feature for per-feature coefficients),
        None for a kernel without one.
    gamma_search_ : dict
        Only with ``gamma="evidence"`` or "per-feature": every single width tried, ascending
        (key "gamma"; for "per-feature", the coefficient of the features scaled to unit
        variance), and the log marginal likelihood of its fit on the rows of the search
        ("log_marginal_likelihood"; for "per-feature", on at most 1000 of them and of the
        targets standardised; NaN where that fit interpolated and was not admitted).
    X_fit_ : {ndarray, sparse matrix} of shape (n_samples, n_features) or None
        The training inputs, against which a kernel is evaluated for the predictive standard
        deviation; with centres, the centres, each standing for the training rows nearest to
        it. None for ``kernel=None`` and "precomputed".
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (`n_features_in_`,)
        Names of features seen during ``fit``, when ``X`` has string column names.

    See Also
    --------
    RelevanceVectorClassifier : The same model for class labels.
    sklearn.linear_model.ARDRegression : A relevance determination over the input features.
    sklearn.gaussian_process.GaussianProcessRegressor : Predictive uncertainty from a kernel,
        without sparsity.

    Examples
    --------
    >>> from korvane import RelevanceVectorRegressor
    >>> from korvane.datasets import make_sinc_regression
    >>> X, y = make_sinc_regression(100, noise=0.1, random_state=0)
    >>> model = RelevanceVectorRegressor().fit(X, y)
    >>> model.relevance_vectors_.shape
    (3, 1)
    >>> mean, std = model.predict([[0.0], [5.0]], return_std=True)
    >>> mean.round(2), std.round(2)
    (array([ 1.02, -0.22]), array([0.11, 0.1 ]))
    """

    _parameter_constraints: dict = {
        **BaseRelevanceVector._parameter_constraints,
        "gamma": [StrOptions({"scale", "auto", "evidence", "per-feature"}),
                  Interval(Real, 0.0, None, closed="neither"), "array-like"],
        "fixed_noise": ["boolean"],
        "noise_std": [Interval(Real, 0.0, None, closed="neither"), None],
        "calibration_folds": [Interval(Integral, 2, None, closed="left"), None],
    }

    def __init__(
        self,
        kernel="rbf",
        *,
        gamma="per-feature",
        degree=3,
        coef0=0.0,
        fit_intercept=True,
        selection="auto",
        tol=0.03,
        max_iter=10000,
        verbose=False,
        prioritize_addition=False,
        prioritize_deletion=True,
        candidates="auto",
        random_state=None,
        fixed_noise=False,
        noise_std=None,
        calibration_folds=5,
        n_jobs=None,
    ):
        super().__init__(
            kernel,
            gamma=gamma,
            degree=degree,
            coef0=coef0,
            fit_intercept=fit_intercept,
            selection=selection,
            tol=tol,
            max_iter=max_iter,
            verbose=verbose,
            prioritize_addition=prioritize_addition,
            prioritize_deletion=prioritize_deletion,
            candidates=candidates,
            random_state=random_state,
            n_jobs=n_jobs,
        )
        self.fixed_noise = fixed_noise
        self.noise_std = noise_std
        self.calibration_folds = calibration_folds

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit the model.

        The engine fits the targets standardised: less their weighted mean (with an
        intercept; without one the model has nothing to hold an offset) and divided by their
        weighted root mean square about it. Every fitted attribute is then mapped back to the
        caller's units, so that fitting ``c * y + d`` (``d`` only with an intercept) keeps the
        same functions and predicts ``c * mean + d`` with standard deviations ``|c| * std``,
        whatever the units of the targets. The intercept's prior, practically flat, is centred
        on the targets' mean.

        Targets without spread (all equal; without an intercept, all zero) are fitted without
        the engine: the model keeps no function, its intercept is the constant, ``beta_`` is
        infinite, ``sigma_`` and ``alpha_`` are zero and ``n_iter_`` is 0, so that it predicts
        the constant with a standard deviation of 0; with ``fixed_noise``, the noise and the
        intercept's uncertainty under it stay. Without an intercept, equal targets that
        are not zero are refused with a ValueError: the model has no constant to hold them,
        and the noise no scale to be measured against. Without an intercept, targets that no
        single candidate explains well enough to start from make a model of no function,
        which predicts 0 with the targets' root mean square as noise.

        The fitted attributes change only when the whole fit, its calibration folds included,
        has succeeded: a fit that fails or is interrupted leaves the previous model as it was.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training inputs; for ``kernel="precomputed"`` the (dense) kernel matrix of shape
            (n_samples, n_samples). A SciPy sparse matrix is never densified: with
            ``kernel=None`` the engine reads its CSR or CSC arrays in place (any other format
            is converted to CSR once), and a kernel is evaluated on it as
            :func:`sklearn.metrics.pairwise.pairwise_kernels` does.
        y : array-like of shape (n_samples,)
            Targets, in any units whose spread lies between 1e-150 and 1e150.
        sample_weight : array-like of shape (n_samples,) or float, default=None
            Non-negative weight of each row, counted as that many observations: row n has
            noise precision ``sample_weight[n] * beta_``, and the fit counts as many
            observations as the weights add up to, so that the model fitted with an integer
            weight is the model fitted on the row repeated that many times. The calibration
            folds split the rows as given, so that ``std_calibration_`` differs from the one
            of repeated rows, whose copies a fold may put on both sides of it; the weighted
            fit is the honest one. The weights are counts, not relative importances: weights
            that add up to fewer than half the rows warn
            (:class:`korvane.SampleWeightWarning`). A row of weight zero is
            removed before the fit, with the kernel function centred on it. None weighs every
            row 1.

        Returns
        -------
        self : RelevanceVectorRegressor
            The fitted estimator.
        """
        return self._fit_all_or_nothing(X, y, sample_weight)

    def _fit(self, X, y, sample_weight):
        if self.fixed_noise and self.noise_std is None:
            raise ValueError("fixed_noise=True requires a noise_std.")
        steps = steps_for(X)
        X, y = steps.validate(self, X, y, dtype=np.float64, y_numeric=True, ensure_min_samples=2)
        X, y, sample_weight, kept = rows_that_count(X, y, sample_weight, self.kernel, self._warn)
        n_folds = self._calibration_fold_count(len(y))
        units = target_units(y, sample_weight, self.fit_intercept)
        if not self.fit_intercept and units.scale > 0 and np.all(y == y[0]):
            raise ValueError(
                f"The targets are all {y[0]:.6g}, and with fit_intercept=False the model has no "
                "constant to hold them, nor can their spread, 0, give the noise a scale. Fit "
                "with fit_intercept=True, which predicts the constant.")
        self._resolve_centres(steps, X, sample_weight)
        self._resolve_kernel_width(steps, X, y, sample_weight)
        n_observations = len(y) if sample_weight is None else float(np.sum(sample_weight))
        standardised = units.standardised(y) if units.scale > 0 else np.zeros_like(y)
        sums, fold_sums = None, []
        kernel_inputs = self._kernel_inputs(X)
        if units.scale > 0 and self._centres is not None:
            sums, fold_sums = steps.row_sums(kernel_inputs, standardised[:, None], sample_weight,
                                             self._kernel_centres(), self.kernel,
                                             self._kernel_params(), self.fit_intercept, n_folds,
                                             self._progress(len(y)))
        if units.scale > 0:
            posterior = units.in_target_units(
                self._standardised_posterior(steps, kernel_inputs, standardised, units,
                                             sample_weight, sums),
                self.fit_intercept, n_observations)
        else:
            steps.check_finite(X)
            posterior = units.without_spread(
                self.fit_intercept, n_observations,
                1.0 / self.noise_std**2 if self.fixed_noise else np.inf)
        self._record_kept_functions(steps, X, posterior.relevant, sample_weight, kept)
        self._adopt_posterior(posterior, units, _standardised_moments(standardised, sample_weight))

        noise_std = 1.0 / np.sqrt(self.beta_)
        spread = float(np.sqrt(weighted_mean((y - weighted_mean(y, sample_weight)) ** 2,
                                             sample_weight)))
        collapsed = [] if self.fixed_noise or not noise_std < _COLLAPSED_NOISE * spread else [
            f"estimated a noise standard deviation of {noise_std:.3g} against a target spread "
            f"of {spread:.3g}"]
        self._sparsity_warning(self._n_candidates(X), collapsed)
        self.std_calibration_ = 1.0
        if n_folds and units.scale > 0:
            self.std_calibration_ = self._cross_validated_std_scale(
                X, y, sample_weight, n_folds, units, sums, fold_sums)

    _per_feature_remedy = (", or let the evidence learn one coefficient per feature with "
                           "gamma='per-feature'")

    def _width_search_params(self):
        return {"calibration_folds": None}

    _probes_stop_once_interpolating = True

    def _log_evidence(self):
        """The fit's log marginal likelihood; None for targets without spread, where the fit
        has none."""
        trace = self.log_marginal_likelihood_trace_
        return float(trace[-1]) if len(trace) else None

    def _adopt_posterior(self, posterior, units, moments):
        """Set the fitted model's attributes from its posterior in target units; ``moments``
        are the weighted sums (of squares, of values, of weights) of the standardised targets
        that give the prior of a function added at a query."""
        self.coef_ = posterior.coef[0]
        self.intercept_ = float(posterior.intercept[0])
        self.alpha_ = posterior.alpha[0]
        self.sigma_ = posterior.sigma[0]
        # A fixed noise is the caller's value exactly, not its round trip through the units.
        self.beta_ = 1.0 / self.noise_std**2 if self.fixed_noise else float(posterior.beta[0])
        self.n_iter_ = int(posterior.n_iter[0])
        self.converged_ = bool(posterior.converged[0])
        self.log_marginal_likelihood_trace_ = posterior.log_marginal_likelihood_trace[0]
        # A function added at a query has the targets' spread about the intercept as its prior,
        # and every row informs it with the noise precision.
        self._curvature = np.array([self.beta_])
        centre = ((self.intercept_ - units.offset) / units.scale if units.scale > 0 else 0.0)
        squares, values, weight = moments
        self._query_prior_variance = np.array([
            units.scale**2 * max(squares - 2 * centre * values + centre**2 * weight, 0.0)
            / weight])

    def _progress(self, n_samples):
        """With ``verbose``, what reports a pass over the rows as it goes, through sys.stdout."""
        if not self.verbose:
            return None
        started = time.perf_counter()

        def report(rows_done):
            elapsed = time.perf_counter() - started
            rate = rows_done / elapsed if elapsed > 0 else float("inf")
            left = (n_samples - rows_done) / rate if rate > 0 else float("inf")
            print(f"Rows {rows_done} of {n_samples} ({rate:.0f} rows/s, {left:.0f} s left)",
                  flush=True)

        return report

    def _standardised_posterior(self, steps, X, standardised, units, sample_weight, sums=None):
        """The engine's posterior for the standardised targets, in their units."""
        settings = {
            **self._engine_settings(Likelihood.Gaussian),
            "fixed_noise": self.fixed_noise,
            "noise_std": None if self.noise_std is None else self.noise_std / units.scale,
        }
        try:
            return self._fit_posteriors(steps, X, None if sums else standardised[:, None],
                                        settings, sample_weight, sums)
        except RuntimeError as error:
            # Without a bias to start from, the engine refuses a start whose best function is
            # not worth its prior: no function is, and the noise explains the targets.
            if "no relevant basis function" not in str(error):
                raise
            if sums is not None:
                return units.without_functions(sums.target_squares[0] / sums.weight)
            return units.without_functions(weighted_mean(standardised**2, sample_weight))

    def _calibration_fold_count(self, n_samples):
        """The folds of the calibration, None without one; refused, in scikit-learn's words,
        when there are more folds than rows or a fold would leave fewer than two rows to fit."""
        if not self.calibration_folds:
            return None
        n_folds = self.calibration_folds
        if n_folds > n_samples:
            raise ValueError(f"Cannot have number of splits n_splits={n_folds} greater than the "
                             f"number of samples: n_samples={n_samples}.")
        largest_held_out = -(-n_samples // n_folds)
        if n_samples - largest_held_out < 2:
            raise ValueError(f"calibration_folds={n_folds} leaves "
                             f"{n_samples - largest_held_out} of n_samples={n_samples} to fit a "
                             "fold on, and a fit needs 2; set calibration_folds=None.")
        return n_folds

    def _held_out_errors(self, X, y, sample_weight, fold, n_folds):
        """The squared standardised errors of the rows that fold ``fold`` holds out, predicted
        by a model fitted without them, and their weights."""
        n_samples = len(y)
        held_out = np.arange(fold, n_samples, n_folds)
        kept = np.setdiff1d(np.arange(n_samples), held_out)
        X_fit, X_held_out = X[kept], X[held_out]
        if is_precomputed(self.kernel):
            X_fit, X_held_out = X_fit[:, kept], X_held_out[:, kept]
        fold_params = {"calibration_folds": None, "verbose": False, "n_jobs": None}
        if evaluates_kernel(self.kernel) and not callable(self.kernel):
            fold_params["gamma"] = self._gamma if self._input_scale is None else self.gamma_
        held_out_weight = None if sample_weight is None else sample_weight[held_out]
        if np.all(y[kept] == y[kept][0]):
            # Training targets without spread make a model sure of its constant, whose errors
            # elsewhere have no scale: the fold counts for nothing.
            return np.zeros(0), None if sample_weight is None else np.zeros(0)
        fold_weight = None if sample_weight is None else sample_weight[kept]
        model = self._quiet_copy(**fold_params).fit(X_fit, y[kept], sample_weight=fold_weight)
        mean, std = model.predict(X_held_out, return_std=True)
        return ((y[held_out] - mean) / std) ** 2, held_out_weight

    def _held_out_errors_on_centres(self, steps, X, y, sample_weight, fold, n_folds, units,
                                    training):
        """What :meth:`_held_out_errors` gives, for a fit on centres: the fold's model is fitted
        on the sums of the rows it leaves in (``training``), on the same centres and in the
        same target units, and only the held-out rows are read again, to predict them."""
        held_out = np.arange(fold, len(y), n_folds)
        held_out_weight = None if sample_weight is None else sample_weight[held_out]
        left_in = np.delete(y, held_out)
        if np.all(left_in == left_in[0]):
            return np.zeros(0), None if sample_weight is None else np.zeros(0)
        model = self._quiet_copy(calibration_folds=None, verbose=False, n_jobs=None)
        model.n_features_in_ = self.n_features_in_
        model._gamma, model._centres = self._gamma, self._centres
        model._input_scale = self._input_scale
        posterior = units.in_target_units(
            model._standardised_posterior(steps, None, None, units, None, training),
            self.fit_intercept, training.weight)
        model._record_kept_functions(steps, X, posterior.relevant, None, None)
        model._adopt_posterior(posterior, units, (training.target_squares[0],
                                                  training.target_sums[0], training.weight))
        model.std_calibration_ = 1.0
        mean, std = model.predict(steps.training_rows(X, held_out), return_std=True)
        return ((y[held_out] - mean) / std) ** 2, held_out_weight

    def _cross_validated_std_scale(self, X, y, sample_weight, n_folds, units, sums, fold_sums):
        """The factor that makes the predictive standard deviation match the errors of held-out
        rows: sqrt(mean(z^2)) over the rows held out, z a row's error in units of the standard
        deviation that a fit without it predicts there; with weights, each fold fits with its
        rows' weights and each z^2 counts as its row's weight. A fold whose training targets
        have no spread is left out; 1.0 when every fold is.

        Fold k holds out rows k, k + n_folds, k + 2 n_folds, ..., so that sorted inputs do not
        make a fold an extrapolation. The kernel width is the one resolved on all the data. A
        fit on centres keeps them and its target units, and fits each fold from the sums of the
        rows it leaves in.
        """
        steps = steps_for(X)
        if sums is not None:
            def fold_errors(fold):
                return self._held_out_errors_on_centres(steps, X, y, sample_weight, fold,
                                                        n_folds, units, sums - fold_sums[fold])
        else:
            def fold_errors(fold):
                return self._held_out_errors(X, y, sample_weight, fold, n_folds)
        # The folds' models are quiet copies: only the fit itself warns.
        folds = steps.map(fold_errors, range(n_folds), self.n_jobs)
        squared_errors = np.concatenate([errors for errors, _ in folds])
        if not squared_errors.size:
            return 1.0
        weights = (None if sample_weight is None
                   else np.concatenate([fold_weights for _, fold_weights in folds]))
        return float(np.sqrt(weighted_mean(squared_errors, weights)))

    def predict(self, X, return_std=False):
        """Predict with the posterior mean, and optionally its uncertainty.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Query inputs; for ``kernel="precomputed"`` the kernel between the queries and the
            training inputs, of shape (n_queries, n_samples).
        return_std : bool, default=False
            Also return the standard deviation of the predictive distribution.

        Returns
        -------
        y_mean : ndarray of shape (n_queries,)
            Predictive mean, in target units.
        y_std : ndarray of shape (n_queries,)
            Predictive standard deviation, in target units:
            ``std_calibration_ * sqrt(1 / beta_ + phi.T @ sigma_ @ phi + v)``, phi the kept
            functions and the constant at the query. For a kernel basis,
            ``v = k(x, x)**2 / (1 / A + beta_ * sum_n k(x_n, x)**2)`` is the variance of a
            function centred on the query, whose weight has the prior variance
            ``A = mean((y - intercept_)**2)`` over the training targets y and which every
            training input x_n informs; for ``kernel="precomputed"``, k(x, x) is taken to be
            the mean of the training kernel's diagonal. v = 0 for ``kernel=None``. Only with
            ``return_std=True``; the mean alone evaluates the kernel at the kept rows only.
        """
        mean, variance = self._linear_predictor_moments(X, with_variance=return_std)
        if return_std:
            return mean[:, 0], self.std_calibration_ * np.sqrt(1.0 / self.beta_ + variance[:, 0])
        return mean[:, 0]
