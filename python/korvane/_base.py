"""What the relevance vector estimators share: their parameters, the candidate basis, the engine
call, and the engine's result turned into a posterior in the caller's units.

A fit runs in three steps, each its own function so that another array backend can replace the
first two: :func:`candidate_basis` builds the design matrix, :func:`run_engine` fits it and
returns the engine's result dictionary, and :func:`posterior_from_result` turns that dictionary
into a :class:`Posterior`.
"""

import sys
import warnings
from numbers import Integral, Real
from typing import NamedTuple

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics.pairwise import PAIRWISE_KERNEL_FUNCTIONS, pairwise_kernels
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

from _korvane_bindings import Korvane

from ._augmentation import added_variance, query_kernel_information, self_similarity

# The engine counts iterations in a signed 32-bit integer.
_LARGEST_MAX_ITER = 2**31 - 1


class Posterior(NamedTuple):
    """The Gaussian posterior of one fit, in the units of the candidate basis.

    The kept functions come first in ascending column order, then the intercept when the fit
    had one; ``p = len(relevant) + fit_intercept``.

    Attributes
    ----------
    relevant : ndarray of shape (n_kept,)
        Candidate columns kept by the fit, ascending (the intercept not counted).
    weights : ndarray of shape (p,)
        Posterior mean of the weights.
    alpha : ndarray of shape (p,)
        Prior precision of each weight, in inverse squared weight units.
    sigma : ndarray of shape (p, p)
        Posterior covariance of the weights, in squared weight units.
    beta : float
        Noise precision, the inverse of the noise variance in squared target units (NaN for a
        binary fit).
    n_iter : int
        Iterations run.
    converged : bool
        False when the fit stopped at the iteration limit.
    log_marginal_likelihood_trace : ndarray of shape (n_iter,)
        Log marginal likelihood after each iteration, without the constant -N/2 log 2 pi.
    """

    relevant: np.ndarray
    weights: np.ndarray
    alpha: np.ndarray
    sigma: np.ndarray
    beta: float
    n_iter: int
    converged: bool
    log_marginal_likelihood_trace: np.ndarray


def fit_steps(X):
    """The module whose ``validate_training_data``, ``candidate_basis``, ``run_engine``,
    ``column_scales``, ``training_rows`` and ``gathered`` fit X: this one, or for a dask.array
    the one in :mod:`korvane.dask` that keeps the basis on the workers."""
    dask_array = sys.modules.get("dask.array")
    if dask_array is not None and isinstance(X, dask_array.Array):
        from .dask import _estimator_steps

        return _estimator_steps
    return sys.modules[__name__]


def validate_training_data(estimator, X, y, **check_params):
    """``validate_data`` of the training inputs and targets."""
    return validate_data(estimator, X, y, **check_params)


def training_rows(X, rows):
    """The given rows of the training inputs."""
    return X[rows]


def gathered(X):
    """The training inputs as a NumPy array."""
    return X




def is_precomputed(kernel):
    """Whether the caller passes kernel matrices instead of inputs."""
    return isinstance(kernel, str) and kernel == "precomputed"


def evaluates_kernel(kernel):
    """Whether the candidates are a kernel evaluated on the inputs, rather than the inputs
    themselves (None) or a kernel matrix the caller computed ("precomputed")."""
    return kernel is not None and not is_precomputed(kernel)


def candidate_basis(X, kernel, kernel_params):
    """The candidate basis functions evaluated at the training inputs.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_features)
        Training inputs (for ``kernel="precomputed"``, the square training kernel matrix).
    kernel : str, callable or None
        A kernel that :func:`sklearn.metrics.pairwise.pairwise_kernels` knows, centred on the
        training inputs; None takes the input features themselves.
    kernel_params : dict
        Keyword arguments of the kernel.

    Returns
    -------
    ndarray of shape (n_samples, n_candidates)
        One column per candidate function: ``n_candidates`` is ``n_samples`` for a kernel and
        ``n_features`` for ``kernel=None``.
    """
    if kernel is None:
        return X
    return pairwise_kernels(X, metric=kernel, **kernel_params)


def run_engine(basis, targets, settings, options):
    """Fit one relevance vector machine with the engine.

    Parameters
    ----------
    basis : ndarray of shape (n_samples, n_candidates)
        Candidate basis functions, one column each.
    targets : ndarray of shape (n_samples,)
        Real targets for a regression, 0/1 labels for a binary classification.
    settings : dict
        Keyword arguments of ``_korvane_bindings.Korvane``.
    options : dict
        The settings that only the package's private entry takes: ``tol``,
        ``addition_threshold``, ``bar_losing_actions`` and ``mode_search``.

    Returns
    -------
    dict
        The engine's result: "mean", "covariance", "relevant_idx", "alpha", "beta", "n_iter",
        "status" and "log_marginal_likelihood_trace".
    """
    # The engine reads a float64 basis in either order where it lies and casts anything else
    # once itself: a copy here would double the memory of a fit.
    from . import _engine

    return _engine.inference(Korvane(**settings), np.asarray(basis), np.asarray(targets),
                             **options)


def column_scales(basis, columns):
    """The scales by which the engine divided the given columns: their Euclidean norms.

    Parameters
    ----------
    basis : ndarray of shape (n_samples, n_candidates)
        The candidate basis of the fit.
    columns : ndarray of shape (n_columns,)
        Column indices; ``n_candidates`` stands for the bias column of ones, whose norm is
        sqrt(n_samples).

    Returns
    -------
    ndarray of shape (n_columns,)
        The norm of each column; an all-zero column keeps scale 1, as in the engine.
    """
    n_samples, n_candidates = basis.shape
    is_bias = columns == n_candidates
    scales = np.full(len(columns), np.sqrt(n_samples))
    scales[~is_bias] = np.linalg.norm(basis[:, columns[~is_bias]], axis=0)
    scales[scales == 0.0] = 1.0
    return scales


def posterior_from_result(result, scales, fit_intercept):
    """The posterior of an engine result, with prior precisions in the caller's units.

    The engine reports the weights and their covariance in the units of the caller's columns,
    but each "alpha" is its internal precision (on the column scaled to unit norm) divided by
    the squared column scale c. The weight of a column in the caller's units is the internal
    one divided by c, so its prior precision is the internal one times c^2, that is the
    engine's "alpha" times c^4.

    Parameters
    ----------
    result : dict
        What :func:`run_engine` returned.
    scales : ndarray of shape (n_kept_columns,)
        :func:`column_scales` of ``result["relevant_idx"]``.
    fit_intercept : bool
        Whether the fit had a bias column. The engine never removes it and lists it last.

    Returns
    -------
    Posterior
    """
    trace = result["log_marginal_likelihood_trace"]
    n_kept = len(result["relevant_idx"]) - int(fit_intercept)
    return Posterior(
        relevant=result["relevant_idx"][:n_kept],
        weights=result["mean"],
        alpha=result["alpha"] * scales**4,
        sigma=np.ascontiguousarray(result["covariance"]),
        beta=result["beta"],
        n_iter=len(trace),
        converged=result["status"] == 0,
        log_marginal_likelihood_trace=trace,
    )


class SparsityWarning(UserWarning):
    """A fit kept most of its candidate functions, or its noise estimate collapsed: the model
    interpolates the training data rather than finding a few relevant functions."""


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


class StackedPosterior(NamedTuple):
    """The posteriors of several fits on one candidate basis, over the union of their kept
    functions.

    A function that a fit did not keep has weight 0, prior precision infinity, and zero rows
    and columns in that fit's covariance. Along the last axes of ``alpha`` and ``sigma`` come
    the kept functions in ascending column order, then the intercept when the fits had one:
    ``p = n_kept + fit_intercept``.

    Attributes
    ----------
    relevant : ndarray of shape (n_kept,)
        Union of the candidate columns kept by the fits, ascending.
    coef : ndarray of shape (n_fits, n_kept)
        Posterior mean weights of the kept functions.
    intercept : ndarray of shape (n_fits,)
        Posterior mean intercepts (0 without one).
    alpha : ndarray of shape (n_fits, p)
        Prior precisions, in inverse squared weight units.
    sigma : ndarray of shape (n_fits, p, p)
        Posterior covariances, in squared weight units.
    beta : ndarray of shape (n_fits,)
        Noise precisions (NaN for binary fits).
    n_iter : ndarray of shape (n_fits,)
        Iterations run.
    converged : ndarray of shape (n_fits,)
        False where a fit stopped at the iteration limit.
    log_marginal_likelihood_trace : list of n_fits ndarrays of shape (n_iter[i],)
        Log marginal likelihood after each iteration of each fit.
    """

    relevant: np.ndarray
    coef: np.ndarray
    intercept: np.ndarray
    alpha: np.ndarray
    sigma: np.ndarray
    beta: np.ndarray
    n_iter: np.ndarray
    converged: np.ndarray
    log_marginal_likelihood_trace: list


def stack_posteriors(posteriors, fit_intercept):
    """Put the posteriors of several fits over the union of the functions they kept.

    Parameters
    ----------
    posteriors : list of Posterior
        Fits on the same candidate basis.
    fit_intercept : bool
        Whether the fits had an intercept.

    Returns
    -------
    StackedPosterior
    """
    relevant = np.unique(np.concatenate([posterior.relevant for posterior in posteriors]))
    n_fits, n_kept = len(posteriors), len(relevant)
    size = n_kept + int(fit_intercept)
    weights = np.zeros((n_fits, size))
    alpha = np.full((n_fits, size), np.inf)
    sigma = np.zeros((n_fits, size, size))
    for fit, posterior in enumerate(posteriors):
        slots = np.searchsorted(relevant, posterior.relevant)
        if fit_intercept:
            slots = np.append(slots, n_kept)
        weights[fit, slots] = posterior.weights
        alpha[fit, slots] = posterior.alpha
        sigma[fit][np.ix_(slots, slots)] = posterior.sigma
    return StackedPosterior(
        relevant=relevant,
        coef=weights[:, :n_kept],
        intercept=weights[:, n_kept] if fit_intercept else np.zeros(n_fits),
        alpha=alpha,
        sigma=sigma,
        beta=np.array([posterior.beta for posterior in posteriors]),
        n_iter=np.array([posterior.n_iter for posterior in posteriors]),
        converged=np.array([posterior.converged for posterior in posteriors]),
        log_marginal_likelihood_trace=[
            posterior.log_marginal_likelihood_trace for posterior in posteriors
        ],
    )


class BaseRelevanceVector(BaseEstimator):
    """Parameters, basis and prediction shared by the regressor and the classifier."""

    _parameter_constraints: dict = {
        "kernel": [StrOptions(set(PAIRWISE_KERNEL_FUNCTIONS) | {"precomputed"}), callable, None],
        "gamma": [StrOptions({"scale", "auto"}), Interval(Real, 0.0, None, closed="neither")],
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
    }

    def __init__(
        self,
        kernel="rbf",
        *,
        gamma="scale",
        degree=3,
        coef0=0.0,
        fit_intercept=True,
        selection="auto",
        tol=0.1,
        max_iter=1000,
        verbose=False,
        prioritize_addition=False,
        prioritize_deletion=True,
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

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.pairwise = is_precomputed(self.kernel)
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

    def _engine_options(self, n_samples, n_candidates):
        return {
            "tol": float(self.tol),
            "addition_threshold": addition_threshold(self.selection, self.kernel, n_samples,
                                                     n_candidates),
            "bar_losing_actions": True,
            # Newton steps from the previous mode reach it in a handful of passes over the kept
            # functions where L-BFGS takes dozens, to the same gradient norm.
            "mode_search": "newton",
        }

    def _kernel_params(self):
        if callable(self.kernel):
            return {}  # pairwise_kernels would hand them to the callable
        return {"gamma": self._gamma, "degree": self.degree, "coef0": self.coef0,
                "filter_params": True}

    def _resolve_gamma(self, X):
        """The kernel width as SVC resolves it: "scale" uses the variance of the inputs."""
        if self.gamma == "scale":
            variance = float(X.var())
            return 1.0 / (X.shape[1] * variance) if variance != 0 else 1.0
        if self.gamma == "auto":
            return 1.0 / X.shape[1]
        return self.gamma

    def _augments_queries(self):
        """Whether the candidates are kernel functions centred on the training rows, so that a
        query has a function of its own to add."""
        return self.kernel is not None

    def _fit_posteriors(self, X, target_columns, settings):
        """Fit one model per target column on a shared candidate basis.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features)
            Validated training inputs.
        target_columns : ndarray of shape (n_samples, n_fits)
            Targets of each fit.
        settings : dict
            Keyword arguments of the engine.

        Returns
        -------
        StackedPosterior
            The fitted kernel width, the attributes that locate the kept functions and what
            prediction at a query needs of the training rows are set here; the caller sets the
            others from the returned posterior.
        """
        steps = fit_steps(X)
        # Only a kernel needs the width; the variance of a basis held by Dask costs a pass.
        self._gamma = self._resolve_gamma(X) if evaluates_kernel(self.kernel) else None
        basis = steps.candidate_basis(X, self.kernel, self._kernel_params())
        options = self._engine_options(*basis.shape)
        posteriors = []
        for targets in target_columns.T:
            result = steps.run_engine(basis, targets, settings, options)
            scales = steps.column_scales(basis, result["relevant_idx"])
            posteriors.append(posterior_from_result(result, scales, self.fit_intercept))
        if not all(posterior.converged for posterior in posteriors):
            warnings.warn(
                f"{type(self).__name__} reached max_iter={self.max_iter} before the marginal "
                "likelihood converged; increase max_iter.",
                ConvergenceWarning,
            )
        stacked = stack_posteriors(posteriors, self.fit_intercept)
        self.relevant_indices_ = stacked.relevant
        self.relevance_vectors_ = (steps.training_rows(X, stacked.relevant)
                                   if evaluates_kernel(self.kernel) else None)
        self.X_fit_ = steps.gathered(X) if evaluates_kernel(self.kernel) else None
        if is_precomputed(self.kernel):
            # What a query's kernel with itself is taken to be: the training kernel's diagonal
            # is known, a query's is not.
            self._self_similarity = float(np.mean(np.diagonal(steps.gathered(X))))
        return stacked

    def _sparsity_warning(self, n_candidates, extra_findings=()):
        """Warn when the fit is no sparse model: it kept most of its candidate functions (only
        a kernel basis is expected to be sparse), or one of ``extra_findings`` holds."""
        findings = list(extra_findings)
        n_kept = len(self.relevant_indices_)
        if self._augments_queries() and n_kept > n_candidates / 2:
            findings.insert(0, f"kept {n_kept} of its {n_candidates} candidate functions")
        if not findings:
            return
        remedy = ("a wider kernel (a smaller gamma)" if evaluates_kernel(self.kernel)
                  else "a wider kernel" if is_precomputed(self.kernel) else "fewer features")
        warnings.warn(
            f"{type(self).__name__} {' and '.join(findings)}: this is not a sparse model, and it "
            "may interpolate noise. The likely cause is a kernel too narrow for the data; try "
            f"{remedy}, or a selection threshold such as selection='bic'.",
            SparsityWarning,
        )

    def _kept_basis(self, X):
        """The kept functions, then the bias column, evaluated at validated inputs X."""
        if evaluates_kernel(self.kernel) and len(self.relevant_indices_):
            basis = pairwise_kernels(X, self.relevance_vectors_, metric=self.kernel,
                                     **self._kernel_params())
        else:  # also the empty basis of a model that kept only its intercept
            basis = X[:, self.relevant_indices_]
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
        X = validate_data(self, X, dtype=np.float64, reset=False)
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
            information = query_kernel_information(X, self.X_fit_, self.kernel, params)
            query_self = (np.full(len(X), self._self_similarity) if is_precomputed(self.kernel)
                          else self_similarity(X, self.kernel, params))
            for fit, (curvature, prior_variance) in enumerate(
                    zip(self._curvature, self._query_prior_variance)):
                variance[:, fit] += added_variance(information, query_self, curvature,
                                                   prior_variance)
        return mean, variance
