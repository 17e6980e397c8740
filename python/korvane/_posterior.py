"""The posterior of a fit in the caller's units, from the engine's result dictionary, and the
posteriors of several fits on one basis stacked over the union of the functions they kept."""

from typing import NamedTuple

import numpy as np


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


def posterior_from_result(result, fit_intercept):
    """The posterior of an engine result, with prior precisions in the caller's units.

    The engine reports the weights and their covariance in the units of the caller's columns,
    but each "alpha" is its internal precision (on the column scaled to unit norm) divided by
    the squared column scale c, which the result reports as "column_scales". The weight of a
    column in the caller's units is the internal one divided by c, so its prior precision is the
    internal one times c^2, that is the engine's "alpha" times c^4.

    Parameters
    ----------
    result : dict
        What :func:`run_engine` returned.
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
        alpha=result["alpha"] * result["column_scales"]**4,
        sigma=np.ascontiguousarray(result["covariance"]),
        beta=result["beta"],
        n_iter=len(trace),
        converged=result["status"] == 0,
        log_marginal_likelihood_trace=trace,
    )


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
