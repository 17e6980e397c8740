"""Synthetic data sets and basis functions shared by the demo, the tests and the benchmarks."""

import numpy as np


def sinc(x):
    """The noise-free regression curve sin(x) / x, equal to 1 at x = 0."""
    return np.sinc(np.asarray(x, dtype=float) / np.pi)


def make_sinc_regression(n, noise, seed):
    """Noisy samples of :func:`sinc`.

    Parameters
    ----------
    n : int
        Number of observations.
    noise : float
        Standard deviation of the Gaussian noise added to the curve.
    seed : int
        Seed of the random generator; equal seeds give equal data.

    Returns
    -------
    x : ndarray of shape (n,)
        Inputs drawn uniformly from [-10, 10].
    y : ndarray of shape (n,)
        ``sinc(x)`` plus noise.
    """
    rng = np.random.default_rng(seed)
    x = rng.uniform(-10.0, 10.0, n)
    y = sinc(x) + rng.normal(0.0, noise, n)
    return x, y


def rbf_basis(x, centres, width):
    """Gaussian radial basis functions exp(-(x_i - c_j)^2 / (2 width^2)).

    Returns an ndarray of shape (len(x), len(centres)): one column per centre.
    """
    x = np.asarray(x, dtype=float)
    centres = np.asarray(centres, dtype=float)
    return np.exp(-((x[:, None] - centres[None, :]) ** 2) / (2.0 * width**2))
