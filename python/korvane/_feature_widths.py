"""One RBF coefficient per input feature, learned by the evidence of a Gaussian-noise fit.

The anisotropic kernel k(x, z) = exp(-sum_d g_d (x_d - z_d)^2) is the RBF kernel with unit
coefficient on the inputs scaled by sqrt(g). The coefficients are learned as Tipping (2001)
learned input scales: alternately, a fit at the current coefficients chooses the kept functions,
their precisions and the noise, and then, with those held, the coefficients climb the log
marginal likelihood by L-BFGS on its gradient; the coefficients of the refit with the largest
evidence are kept. A feature whose coefficient falls towards zero no longer moves the kernel: the
fit has found it irrelevant.
"""

from typing import Callable, NamedTuple, Optional

import numpy as np
from scipy.optimize import minimize

from ._condensed import on_threads
from ._kernel_values import rbf_kernel

# Rounds of (refit, climb) at most, and L-BFGS iterations per climb. Refits keep trading
# tens of nats as the kept set changes; rounds that have not raised the best for this many
# refits in a row have stopped climbing.
MOST_ROUNDS = 10
STALLED_ROUNDS = 3
CLIMB_ITERATIONS = 30
# How far a coefficient may move from its start, in natural-log units: far enough to switch a
# feature off (e^-25 is about 1e-11), and to narrow a few thousandfold.
LOG_RANGE = (-25.0, 8.0)


class KeptModel(NamedTuple):
    """What the climb holds fixed: the kept centres (None for the intercept only), their prior
    precisions (then the intercept's, with one), the noise precision, and the log marginal
    likelihood of the fit on the climb's rows: None when the fit interpolated, -inf for a fit
    on other rows, which seeds a climb but is never chosen."""

    centres: np.ndarray
    alpha: np.ndarray
    beta: float
    log_evidence: Optional[float]


def log_evidence_and_gradient(log_gamma, X, targets, row_weights, centres, alpha, beta,
                              fit_intercept):
    """The log marginal likelihood of fixed kept centres, precisions and noise, as a function of
    the log coefficients, and its gradient; rows count their weights. The constant
    -n / 2 log(2 pi) is left out."""
    gamma = np.exp(log_gamma)
    scale = np.sqrt(gamma)
    root_weights = np.sqrt(row_weights)
    n_centres = centres.shape[0]
    # The design: the kernel columns, then the intercept's, each row times its root weight.
    design = np.empty((X.shape[0], n_centres + bool(fit_intercept)), order="F")
    rbf_kernel(X * scale, centres * scale, 1.0, out=design[:, :n_centres])
    if np.any(row_weights != 1.0):
        design[:, :n_centres] *= root_weights[:, None]
    if fit_intercept:
        design[:, -1] = root_weights
    weighted_targets = targets * root_weights
    precision = beta * (design.T @ design)
    precision[np.diag_indices_from(precision)] += alpha
    factor = np.linalg.cholesky(precision)
    covariance = np.linalg.inv(precision)
    mean = beta * covariance @ (design.T @ weighted_targets)
    residuals = weighted_targets - design @ mean
    log_evidence = (0.5 * (np.sum(row_weights) * np.log(beta) - beta * residuals @ residuals
                           - mean @ (alpha * mean) + np.sum(np.log(alpha)))
                    - np.sum(np.log(np.diag(factor))))
    # d log evidence / d design = beta ((t - design mean) mean' - design covariance), and
    # d design[n, m] / d kernel[n, m] is row n's root weight: on the kernel columns, the slope
    # times the design is the slope in the kernel times the kernel.
    slope = design @ covariance[:, :n_centres]
    slope -= np.outer(residuals, mean[:n_centres])
    slope *= design[:, :n_centres]
    slope *= -beta
    # d kernel[n, m] / d log gamma_d = -gamma_d (X[n, d] - centres[m, d])^2 kernel[n, m]; the
    # sum over n and m of slope times the squared differences, expanded into products.
    squared_distances = (X**2).T @ slope.sum(axis=1) - 2 * np.sum(X * (slope @ centres), axis=0) \
        + (centres**2).T @ slope.sum(axis=0)
    return float(log_evidence), -gamma * squared_distances


def climb(log_gamma, X, targets, row_weights, kept, fit_intercept, bounds):
    """The log coefficients after L-BFGS steps up the evidence of ``kept``, within ``bounds``
    (one (low, high) pair per feature)."""

    def negated(point):
        value, gradient = log_evidence_and_gradient(point, X, targets, row_weights,
                                                    kept.centres, kept.alpha, kept.beta,
                                                    fit_intercept)
        return -value, -gradient

    result = minimize(negated, log_gamma, jac=True, method="L-BFGS-B", bounds=bounds,
                      options={"maxiter": CLIMB_ITERATIONS})
    return result.x


def _rounds(fit_at, X, targets, row_weights, gamma, kept, fit_intercept, tol):
    """The fits of the rounds from ``gamma`` (whose fit is ``kept``, or None to fit it), each
    (coefficients, fit) in turn: a fit, then a climb from it and the refit there, until a
    refit moves the evidence by at most ``tol``, ``STALLED_ROUNDS`` refits in a row fail to
    raise the best of these rounds by more than ``tol``, a fit is not admitted or keeps no
    kernel function, or ``MOST_ROUNDS`` fits."""
    bounds = [(low, high) for low, high in zip(np.log(gamma) + LOG_RANGE[0],
                                               np.log(gamma) + LOG_RANGE[1])]
    previous = None
    best, stalled = -np.inf, 0
    for _ in range(MOST_ROUNDS):
        if kept is None:
            kept = fit_at(gamma)
        if kept.log_evidence is None:
            return
        yield gamma, kept
        # A refit may lose some of what the climb gained (its kept set changes): the rounds
        # go on from there, and end when a refit moves the evidence by at most tol, or when
        # they have stopped raising the best.
        if previous is not None and abs(kept.log_evidence - previous) <= tol:
            return
        if kept.log_evidence > best + tol:
            best, stalled = kept.log_evidence, 0
        elif np.isfinite(best):
            stalled += 1
            if stalled == STALLED_ROUNDS:
                return
        previous = kept.log_evidence
        if kept.centres is None:  # no kernel function kept: the widths have nothing to move
            return
        gamma = np.exp(climb(np.log(gamma), X, targets, row_weights, kept, fit_intercept,
                             bounds))
        kept = None


def learn_feature_widths(fit_at: Callable[[np.ndarray], KeptModel], X, targets, row_weights,
                         starts, fit_intercept, tol, side_by_side=False):
    """Per-feature RBF coefficients by the evidence.

    Parameters
    ----------
    fit_at : callable
        ``fit_at(gamma)``, gamma of shape (n_features,): the fit there, as a KeptModel.
    X : ndarray of shape (n_samples, n_features)
    targets, row_weights : ndarray of shape (n_samples,)
    starts : sequence of (ndarray of shape (n_features,), KeptModel or None)
        The coefficients to start from, each with its fit where the caller has it already
        (else None); the rounds run from each in turn. From starts whose evidence is close the
        climbs can end at optima far apart, in either order of the starts' evidence.
    fit_intercept : bool
    tol : float
        The rounds end when a refit moves the log marginal likelihood by at most this.
    side_by_side : bool, default=False
        Run the rounds from the starts at once, one start on each thread BLAS may use (for fits
        that each run on one BLAS thread): the same coefficients as one start after another.

    Returns
    -------
    ndarray of shape (n_features,)
        The coefficients of the fit with the largest evidence (of equal ones, the first
        fitted); the first start when no fit was admitted.
    """
    def rounds(start):
        gamma, kept = start
        return list(_rounds(fit_at, X, targets, row_weights, np.asarray(gamma, dtype=np.float64),
                            kept, fit_intercept, tol))

    if side_by_side:
        with on_threads(rounds, starts) as done:
            fits = [fit for start_fits in done for fit in start_fits]
    else:
        fits = [fit for start in starts for fit in rounds(start)]
    if not fits:
        return np.asarray(starts[0][0], dtype=np.float64)
    return max(fits, key=lambda fit: fit[1].log_evidence)[0]
