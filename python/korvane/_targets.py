"""A regressor's targets in units where the engine's fixed constants do no harm: the targets
standardised before the fit, and the fitted posterior mapped back to the caller's units.

The engine holds a few constants in absolute units: a floor on the targets' spread when it
starts the noise, a threshold on the relevance factor q^2 - s below which a function counts as
irrelevant, and the prior precision of the bias. Fitted on targets of unit spread about their
mean, these constants are where they were meant to be whatever the units of the targets, and
the fit of c * y + d is the fit of y with its means and intercept moved by d and everything
scaled by c.
"""

from typing import NamedTuple

import numpy as np

from ._posterior import StackedPosterior
from ._weights import weighted_mean

# The spreads of targets whose model the attributes can hold: the posterior covariance is in
# squared target units and the precisions in inverse squared ones, and beyond these spreads
# they would leave the range of doubles, or lose their digits among the subnormal numbers.
SPREADS = (1e-150, 1e150)


class TargetUnits(NamedTuple):
    """The targets as the engine sees them are (y - offset) / scale.

    Attributes
    ----------
    offset : float
        With an intercept the weighted mean of the targets, about which the model's functions
        then vary; 0.0 without one, where the model has nothing that could hold an offset.
    scale : float
        The weighted root mean square of the targets about ``offset``; 0.0 when the targets
        have no spread about it (with an intercept all equal, without one all zero).
    """

    offset: float
    scale: float

    def standardised(self, y):
        """The targets the engine fits."""
        return (y - self.offset) / self.scale

    def in_target_units(self, posterior, fit_intercept, n_observations):
        """A posterior fitted on :meth:`standardised` targets, in the units of the targets.

        The weights and the intercept's distance from ``offset`` scale with the targets, their
        prior and posterior precisions and the noise precision with the inverse square; the
        log marginal likelihood is a density over n_observations targets, each stretched by
        ``scale``.

        Parameters
        ----------
        posterior : StackedPosterior
        fit_intercept : bool
        n_observations : float
            The rows of the fit, or with weights the sum of the weights.

        Returns
        -------
        StackedPosterior
        """
        square = self.scale**2
        shift = n_observations * np.log(self.scale)
        return posterior._replace(
            coef=posterior.coef * self.scale,
            intercept=(self.offset + posterior.intercept * self.scale if fit_intercept
                       else posterior.intercept),
            alpha=posterior.alpha / square,
            sigma=posterior.sigma * square,
            beta=posterior.beta / square,
            log_marginal_likelihood_trace=[trace - shift for trace in
                                           posterior.log_marginal_likelihood_trace],
        )

    def without_spread(self, fit_intercept, n_observations, noise_precision=np.inf):
        """The model of targets without spread: the intercept holds the constant (without an
        intercept the targets are all zero) and no function is kept. The intercept's prior
        precision is 0, the flat prior that the fit's own is close to.

        Parameters
        ----------
        fit_intercept : bool
        n_observations : float
            The rows of the fit, or with weights the sum of the weights.
        noise_precision : float, default=inf
            A noise precision the caller fixed; the targets themselves show no noise.

        Returns
        -------
        StackedPosterior
            Of one fit, in the units of the targets, with no iteration run.
        """
        size = int(fit_intercept)
        return StackedPosterior(
            relevant=np.zeros(0, dtype=np.uint64),
            coef=np.zeros((1, 0)),
            intercept=np.array([self.offset]),
            alpha=np.zeros((1, size)),
            sigma=np.full((1, size, size), 1.0 / (noise_precision * n_observations)),
            beta=np.array([noise_precision]),
            n_iter=np.array([0]),
            converged=np.array([True]),
            log_marginal_likelihood_trace=[np.zeros(0)],
        )

    @staticmethod
    def without_functions(mean_square):
        """The model without an intercept that keeps no function: it predicts 0, and its noise
        has the targets' mean square as variance.

        Parameters
        ----------
        mean_square : float
            The weighted mean square of the standardised targets.

        Returns
        -------
        StackedPosterior
            Of one fit, in the units of the standardised targets, with no iteration run.
        """
        return StackedPosterior(
            relevant=np.zeros(0, dtype=np.uint64),
            coef=np.zeros((1, 0)),
            intercept=np.zeros(1),
            alpha=np.zeros((1, 0)),
            sigma=np.zeros((1, 0, 0)),
            beta=np.array([1.0 / mean_square]),
            n_iter=np.array([0]),
            converged=np.array([True]),
            log_marginal_likelihood_trace=[np.zeros(0)],
        )


def target_units(y, sample_weight, fit_intercept):
    """The offset and scale that standardise the targets, each row counting as its weight.

    Computed from the targets divided by their largest magnitude, so that targets anywhere in
    the range of finite doubles give finite moments.

    Parameters
    ----------
    y : ndarray of shape (n_samples,)
        Finite targets.
    sample_weight : ndarray of shape (n_samples,) or None
        Positive weights.
    fit_intercept : bool

    Returns
    -------
    TargetUnits

    Raises
    ------
    ValueError
        When the targets' spread lies outside ``SPREADS``.
    """
    largest = float(np.max(np.abs(y)))
    if largest == 0:
        return TargetUnits(0.0, 0.0)
    if fit_intercept and np.all(y == y[0]):  # the mean of equal values may round off them
        return TargetUnits(float(y[0]), 0.0)
    unit = y / largest
    offset = float(weighted_mean(unit, sample_weight)) if fit_intercept else 0.0
    spread = float(np.sqrt(weighted_mean((unit - offset) ** 2, sample_weight))) * largest
    low, high = SPREADS
    if 0 < spread < low or spread > high:
        raise ValueError(
            f"The targets' spread, {spread:.3g}, lies outside {low:g} to {high:g}, where the "
            "model's variances (in squared target units) and precisions (in inverse squared "
            "ones) could no longer be held in double precision. Fit y divided by a constant, "
            "for instance its standard deviation, and multiply the predictions by it.")
    return TargetUnits(offset * largest, spread)
