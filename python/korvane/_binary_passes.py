"""Binary fits on centres by passes over the rows: each pass condenses the Laplace approximation
of every problem at its current posterior mode to sums over the centres, the Gaussian fit of
those sums (unit noise) continues from the problem's model of the pass before, and the mode is
then found anew for the precisions that fit chose.

A binary fit that reads its rows at every action pays N x C x M per iteration. Between passes,
the curvature and the working response of the Laplace approximation are held fixed, so that
every action costs what a Gaussian fit's does (its incremental updates over the C centres), and
the rows are read once per pass: C^2 per row for the sums, and the kept functions alone for the
mode. The passes end when one keeps the same functions and changes the Laplace evidence by no
more than the fit's tolerance.
"""

import numpy as np
from scipy.optimize import minimize
from scipy.special import expit

from _korvane_bindings import Korvane, Likelihood

from ._condensed import condensed_problem, kernel_columns, linearised_sums
from ._posterior import Posterior

# Passes before a fit is reported as not converged.
MOST_PASSES = 50


def logistic_mode(design, labels, weights, alpha, start):
    """The posterior mode of a logistic model with a zero-mean Gaussian prior of precisions
    ``alpha`` on the weights of ``design``'s columns (rows weighted by ``weights``), found by
    a trust-region Newton search from ``start``; and the posterior's curvature at the mode."""

    def objective(w):
        predictor = design @ w
        log_likelihood = weights @ (labels * predictor - np.logaddexp(0.0, predictor))
        gradient = design.T @ (weights * (labels - expit(predictor)))
        return -log_likelihood + 0.5 * alpha @ w**2, -gradient + alpha * w

    def curvature_times(w, vector):
        probability = expit(design @ w)
        return design.T @ (weights * probability * (1 - probability) * (design @ vector)) \
            + alpha * vector

    mode = minimize(objective, start, jac=True, hessp=curvature_times, method="trust-ncg",
                    options={"gtol": 1e-8 * max(1.0, float(np.sum(weights)))}).x
    probability = expit(design @ mode)
    curvature = (design * (weights * probability * (1 - probability))[:, None]).T @ design
    curvature[np.diag_indices_from(curvature)] += alpha
    return mode, curvature


def laplace_log_evidence(design, labels, weights, alpha, mode, curvature):
    """The Laplace approximation's log marginal likelihood at the mode, without constants."""
    predictor = design @ mode
    log_likelihood = weights @ (labels * predictor - np.logaddexp(0.0, predictor))
    _, log_determinant = np.linalg.slogdet(curvature)
    return float(log_likelihood - 0.5 * alpha @ mode**2 + 0.5 * np.sum(np.log(alpha))
                 - 0.5 * log_determinant)


def fit_by_passes(X, labels, weights, centres, kernel, kernel_params, settings, options,
                  progress=None):
    """One binary fit per column of ``labels`` over the kernel functions centred on ``centres``.

    Parameters
    ----------
    X : array or sparse matrix of shape (n_samples, n_features)
    labels : ndarray of shape (n_samples, n_problems)
        0/1 targets.
    weights : ndarray of shape (n_samples,) or None
    centres : array of shape (n_centres, n_features)
    kernel, kernel_params : the kernel
    settings : dict
        The estimator's engine settings (those of a binary fit).
    options : dict
        The private entry's options, without sample weights.
    progress : callable or None
        Called with the rows done during each pass.

    Returns
    -------
    posteriors : list of Posterior, one per problem, in the units of the kernel columns;
        ``n_iter`` counts the passes, and the trace holds the Laplace log evidence after each.
    nearest_counts : ndarray of shape (n_centres,)
        The weight of the rows nearest each centre.
    """
    from . import _engine

    fit_intercept = settings["use_bias"]
    # Passes end when one keeps the same functions and moves the evidence by at most the
    # tolerance by which a fit stops re-estimating.
    tolerance = options["tol"]
    n_problems, n_centres = labels.shape[1], centres.shape[0]
    row_weights = np.ones(X.shape[0]) if weights is None else weights
    gaussian = {**settings, "likelihood": Likelihood.Gaussian, "fixed_noise": True,
                "noise_std": 1.0, "verbose": False}
    models = np.zeros((n_problems, n_centres + bool(fit_intercept)))
    previous = [None] * n_problems
    traces = [[] for _ in range(n_problems)]
    settled = np.zeros(n_problems, dtype=bool)
    posteriors = [None] * n_problems
    for _ in range(MOST_PASSES):
        # A settled problem's sums would not be read again: only the others' are formed.
        active = np.flatnonzero(~settled)
        sums = linearised_sums(X, labels[:, active], weights, models[active], centres, kernel,
                               kernel_params, fit_intercept, progress)
        for problem, problem_sums in zip(active, sums):
            columns, targets, condensed_rows = condensed_problem(problem_sums)
            result = _engine.inference(Korvane(**gaussian), columns, targets,
                                       condensed_rows=condensed_rows,
                                       warm_start=previous[problem], **options)
            relevant = result["relevant_idx"]
            alpha = result["alpha"] * result["column_scales"]**4
            design = kernel_columns(X, centres[relevant[relevant < n_centres]], kernel,
                                    kernel_params, fit_intercept)
            mode, curvature = logistic_mode(design, labels[:, problem], row_weights, alpha,
                                            result["mean"])
            model = np.zeros(models.shape[1])
            model[relevant] = mode
            evidence = laplace_log_evidence(design, labels[:, problem], row_weights, alpha,
                                            mode, curvature)
            kept_before = None if previous[problem] is None else previous[problem]["relevant_idx"]
            settled[problem] = (bool(traces[problem]) and np.array_equal(relevant, kept_before)
                                and abs(evidence - traces[problem][-1]) <= tolerance)
            models[problem] = model
            previous[problem] = {"relevant_idx": relevant, "alpha": alpha, "beta": 1.0}
            traces[problem].append(evidence)
            n_kept = len(relevant) - int(fit_intercept)
            posteriors[problem] = Posterior(
                relevant=relevant[:n_kept], weights=mode, alpha=alpha,
                sigma=np.linalg.inv(curvature), beta=np.nan, n_iter=len(traces[problem]),
                converged=bool(settled[problem]),
                log_marginal_likelihood_trace=np.array(traces[problem]))
        if settled.all():
            break
    # The rows nearest each centre depend on the centres alone: any pass's count serves.
    return posteriors, sums[0].nearest_counts
