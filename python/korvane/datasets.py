"""Synthetic data sets in scikit-learn's make_* shape for the demo, the tests and the benchmarks."""

from numbers import Integral, Real

import numpy as np
from sklearn.utils._param_validation import Interval, validate_params

# scikit-learn's "random_state" constraint refuses Generators and seeds of 2**32 or more; NumPy's
# default_rng takes both, and an int seed goes through it.
_RANDOM_STATE = [Interval(Integral, 0, None, closed="left"), np.random.RandomState,
                 np.random.Generator, None]
_N_SAMPLES = [Interval(Integral, 1, None, closed="left")]


def _random_generator(random_state):
    """The generator to draw from: an int or None seeds a new Generator, any other is used as is."""
    if isinstance(random_state, (np.random.Generator, np.random.RandomState)):
        return random_state
    return np.random.default_rng(random_state)


def _coin_flips(rng, n_samples):
    """Draw ``n_samples`` integers 0 or 1 with the method the generator's class offers."""
    if isinstance(rng, np.random.RandomState):
        return rng.randint(0, 2, n_samples)
    return rng.integers(0, 2, n_samples)


def sinc(x):
    """Compute the noise-free regression curve sin(x) / x, equal to 1 at x = 0.

    The curve that :func:`make_sinc_regression` samples with noise, for drawing the truth
    beside a fit or measuring a prediction's error against it.

    Parameters
    ----------
    x : array-like of any shape
        Inputs, in radians.

    Returns
    -------
    ndarray of the shape of ``x``
        The value of sin(x) / x at each input.

    See Also
    --------
    make_sinc_regression : Noisy samples of this curve.

    Examples
    --------
    >>> import numpy as np
    >>> from korvane.datasets import sinc
    >>> sinc([0.0, np.pi / 2, np.pi]).round(3)
    array([1.   , 0.637, 0.   ])
    """
    return np.sinc(np.asarray(x, dtype=float) / np.pi)


@validate_params(
    {
        "n_samples": _N_SAMPLES,
        "noise": [Interval(Real, 0, None, closed="left")],
        "random_state": _RANDOM_STATE,
    },
    prefer_skip_nested_validation=True,
)
def make_sinc_regression(n_samples=100, *, noise=0.1, random_state=None):
    """Generate noisy samples of the curve sin(x) / x.

    The inputs are drawn uniformly from [-10, 10], then Gaussian noise is added to
    :func:`sinc` at each of them: a one-feature regression problem whose smooth truth
    is known.

    Parameters
    ----------
    n_samples : int, default=100
        The number of samples.

    noise : float, default=0.1
        The standard deviation of the Gaussian noise added to the curve.

    random_state : int, numpy.random.Generator, RandomState instance or None, \
            default=None
        Determines the random numbers drawn. An int or None seeds
        ``numpy.random.default_rng``, so that an int gives the same data at every
        call; a Generator is drawn from as it is. A ``numpy.random.RandomState`` is
        drawn from with its own methods in the same order, so that it gives other
        data than the int it was seeded with.

    Returns
    -------
    X : ndarray of shape (n_samples, 1)
        The input samples.

    y : ndarray of shape (n_samples,)
        The output values: ``sinc(X[:, 0])`` plus noise.

    See Also
    --------
    sinc : The noise-free curve.
    make_two_class_mixture : A two-class problem in the plane.

    Examples
    --------
    >>> from korvane.datasets import make_sinc_regression
    >>> X, y = make_sinc_regression(n_samples=50, noise=0.1, random_state=0)
    >>> X.shape, y.shape
    ((50, 1), (50,))
    >>> round(float(X[0, 0]), 3)
    2.739
    """
    rng = _random_generator(random_state)
    x = rng.uniform(-10.0, 10.0, n_samples)
    y = sinc(x) + rng.normal(0.0, noise, n_samples)
    return x[:, np.newaxis], y


@validate_params(
    {"n_samples": _N_SAMPLES, "random_state": _RANDOM_STATE},
    prefer_skip_nested_validation=True,
)
def make_two_class_mixture(n_samples=100, *, random_state=None):
    """Generate two overlapping classes in the plane, each a mixture of two Gaussians.

    Each sample's class and one of its class's two centres are drawn with equal
    probabilities, then isotropic Gaussian noise of standard deviation 0.2 is added to
    that centre. The classes overlap, so that no classifier separates them fully.

    Parameters
    ----------
    n_samples : int, default=100
        The number of samples, about half of them in each class.

    random_state : int, numpy.random.Generator, RandomState instance or None, \
            default=None
        Determines the random numbers drawn. An int or None seeds
        ``numpy.random.default_rng``, so that an int gives the same data at every
        call; a Generator is drawn from as it is. A ``numpy.random.RandomState`` is
        drawn from with its own methods in the same order, so that it gives other
        data than the int it was seeded with.

    Returns
    -------
    X : ndarray of shape (n_samples, 2)
        The generated samples.

    y : ndarray of shape (n_samples,)
        The class of each sample, 0.0 or 1.0.

    See Also
    --------
    make_sinc_regression : A one-feature regression problem.

    Examples
    --------
    >>> from korvane.datasets import make_two_class_mixture
    >>> X, y = make_two_class_mixture(n_samples=50, random_state=0)
    >>> X.shape, y.shape
    ((50, 2), (50,))
    >>> sorted(set(y.tolist()))
    [0.0, 1.0]
    """
    rng = _random_generator(random_state)
    means = np.array([[[-0.7, 0.3], [0.3, 0.3]], [[-0.3, 0.7], [0.4, -0.2]]])
    labels = _coin_flips(rng, n_samples)
    component = _coin_flips(rng, n_samples)
    X = means[labels, component] + rng.normal(0.0, 0.2, (n_samples, 2))
    return X, labels.astype(float)
