"""The synthetic data sets: their shapes, the data an int seed gives (the benchmarks and the
reference fits were measured on it), the random states they accept and the parameters they
refuse."""

import numpy as np
import pytest
from sklearn.utils._param_validation import InvalidParameterError

from korvane.datasets import make_sinc_regression, make_two_class_mixture

# The two Gaussian centres of each class of the mixture, by class then component.
MIXTURE_CENTRES = np.array([[[-0.7, 0.3], [0.3, 0.3]], [[-0.3, 0.7], [0.4, -0.2]]])


def drawn_sinc_regression(rng, n_samples, noise):
    """The sinc data drawn from ``rng`` step by step: inputs, then noise."""
    x = rng.uniform(-10.0, 10.0, n_samples)
    return x, np.sin(x) / x + rng.normal(0.0, noise, n_samples)


def drawn_two_class_mixture(rng, n_samples, coin_flips):
    """The mixture drawn from ``rng`` step by step: classes, components, then noise."""
    labels, components = coin_flips(n_samples), coin_flips(n_samples)
    return MIXTURE_CENTRES[labels, components] + rng.normal(0.0, 0.2, (n_samples, 2)), labels


@pytest.mark.parametrize("make, kwargs, n_features", [
    (make_sinc_regression, {}, 1),
    (make_sinc_regression, {"noise": 0.0}, 1),
    (make_two_class_mixture, {}, 2),
])
@pytest.mark.parametrize("n_samples", [1, 37])
def test_shapes_and_dtypes_are_scikit_learns(make, kwargs, n_features, n_samples):
    X, y = make(n_samples, random_state=0, **kwargs)
    assert X.shape == (n_samples, n_features) and y.shape == (n_samples,)
    assert X.dtype == y.dtype == np.float64
    assert len(make(random_state=0, **kwargs)[0]) == 100  # the default size


@pytest.mark.parametrize("n_samples, noise, seed", [(1, 0.1, 0), (100, 0.1, 0), (60, 0.3, 7),
                                                    (50, 0.0, 2**40)])
def test_an_int_seed_gives_the_data_default_rng_draws(n_samples, noise, seed):
    x, y = drawn_sinc_regression(np.random.default_rng(seed), n_samples, noise)
    X, y_made = make_sinc_regression(n_samples, noise=noise, random_state=seed)
    np.testing.assert_array_equal(X[:, 0], x)
    np.testing.assert_allclose(y_made, y, rtol=0, atol=1e-14)


@pytest.mark.parametrize("n_samples, seed", [(1, 0), (250, 0), (120, 3)])
def test_an_int_seed_gives_the_mixture_default_rng_draws(n_samples, seed):
    rng = np.random.default_rng(seed)
    X, labels = drawn_two_class_mixture(rng, n_samples, lambda n: rng.integers(0, 2, n))
    X_made, y_made = make_two_class_mixture(n_samples, random_state=seed)
    np.testing.assert_array_equal(X_made, X)
    np.testing.assert_array_equal(y_made, labels.astype(float))


def test_a_generator_is_drawn_from_as_it_is():
    generator = np.random.default_rng(11)
    first = make_sinc_regression(40, random_state=generator)
    second = make_sinc_regression(40, random_state=generator)
    reference = np.random.default_rng(11)
    for made in (first, second):  # the second call continues where the first stopped
        x, y = drawn_sinc_regression(reference, 40, 0.1)
        np.testing.assert_array_equal(made[0][:, 0], x)
        np.testing.assert_allclose(made[1], y, rtol=0, atol=1e-14)


def test_a_random_state_is_drawn_from_with_its_own_methods():
    reference = np.random.RandomState(5)
    x, y = drawn_sinc_regression(reference, 30, 0.1)
    X_mixture, labels = drawn_two_class_mixture(reference, 30, lambda n: reference.randint(0, 2, n))

    random_state = np.random.RandomState(5)
    X_made, y_made = make_sinc_regression(30, random_state=random_state)
    np.testing.assert_array_equal(X_made[:, 0], x)
    np.testing.assert_allclose(y_made, y, rtol=0, atol=1e-14)
    X_made, y_made = make_two_class_mixture(30, random_state=random_state)
    np.testing.assert_array_equal(X_made, X_mixture)
    np.testing.assert_array_equal(y_made, labels)


@pytest.mark.parametrize("make", [make_sinc_regression, make_two_class_mixture])
@pytest.mark.parametrize("state", [np.random.default_rng, np.random.RandomState])
def test_equal_random_states_give_equal_data(make, state):
    first, second = make(50, random_state=state(9)), make(50, random_state=state(9))
    for made, again in zip(first, second):
        np.testing.assert_array_equal(made, again)
    assert not np.array_equal(first[0], make(50, random_state=state(10))[0])


@pytest.mark.parametrize("make", [make_sinc_regression, make_two_class_mixture])
@pytest.mark.parametrize("name, value", [
    ("n_samples", 0), ("n_samples", -3), ("n_samples", 2.5), ("n_samples", "10"),
    ("random_state", -1), ("random_state", 1.5), ("random_state", "seed"),
])
def test_bad_sizes_and_random_states_are_refused(make, name, value):
    with pytest.raises(InvalidParameterError,
                       match=rf"The '{name}' parameter of {make.__name__} must be .* Got"):
        make(**{name: value})


@pytest.mark.parametrize("noise", [-0.1, np.inf, np.nan, "0.1", None])
def test_bad_noise_is_refused(noise):
    with pytest.raises(InvalidParameterError, match=r"The 'noise' parameter of "
                                                    r"make_sinc_regression must be a float in "
                                                    r"the range \[0.0, inf\)"):
        make_sinc_regression(10, noise=noise)
