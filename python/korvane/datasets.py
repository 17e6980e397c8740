"""Synthetic data sets shared by the demo, the tests and the benchmarks."""

import numpy as np


def sinc(x):
    """The noise-free regression curve sin(x) / x, equal to 1 at x = 0.

    Parameters
    ----------
    x : array-like of any shape
        Inputs, in radians.

    Returns
    -------
    ndarray of the shape of ``x``
        sin(x) / x at each input.
    """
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


def make_two_class_mixture(n, seed):
    """Two overlapping classes in the plane, each a mixture of two Gaussians.

    Parameters
    ----------
    n : int
        Number of points, about half of each class.
    seed : int
        Seed of the random generator; equal seeds give equal data.

    Returns
    -------
    x : ndarray of shape (n, 2)
        Points.
    labels : ndarray of shape (n,)
        Class labels 0.0 and 1.0.
    """
    rng = np.random.default_rng(seed)
    means = np.array([[[-0.7, 0.3], [0.3, 0.3]], [[-0.3, 0.7], [0.4, -0.2]]])
    labels = rng.integers(0, 2, n)
    component = rng.integers(0, 2, n)
    x = means[labels, component] + rng.normal(0.0, 0.2, (n, 2))
    return x, labels.astype(float)
