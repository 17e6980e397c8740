"""The engine over a Python column source (korvane._engine): a source that answers
from a NumPy array gives the fit of Korvane.inference on that array, in every setting; answers
of the wrong shape are refused with the method's name; the source's own errors pass through."""

import numpy as np
import pytest

import _korvane_bindings as kb
from korvane import _engine

N_SAMPLES, N_COLUMNS = 50, 30


class NumpyColumns:
    """The columns of an in-memory array, answered the way a column source must."""

    def __init__(self, basis):
        self.basis = basis
        # Sums over a column-major copy accumulate every column in the same order, so that
        # identical columns get identical norms and fingerprints.
        self.by_column = np.asfortranarray(basis)
        self.shape = basis.shape
        self.calls = []

    def measure_columns(self):
        self.calls.append("measure_columns")
        norms = np.sqrt((self.by_column**2).sum(axis=0))
        weights = np.sin(np.arange(self.shape[0]) + 1.0)[:, None]
        return (np.where(np.isfinite(self.basis).all(axis=0), norms, np.nan),
                (self.by_column * weights).sum(axis=0))

    def transpose_times(self, vectors):
        self.calls.append("transpose_times")
        return self.basis.T @ vectors

    def column(self, j):
        self.calls.append("column")
        return self.basis[:, j]

    def weighted_products(self, vectors, weights, scales):
        self.calls.append("weighted_products")
        return self.basis.T @ vectors, ((self.basis / scales)**2).T @ weights


def problem(likelihood, seed=0):
    rng = np.random.default_rng(seed)
    basis = rng.normal(size=(N_SAMPLES, N_COLUMNS))
    basis[:, 11] = basis[:, 4]  # an exact tie, decided by the lower index
    targets = basis[:, 4] - 2 * basis[:, 17] + 0.3 * rng.normal(size=N_SAMPLES)
    return basis, (targets > 0).astype(float) if likelihood == kb.Bernoulli else targets


SETTINGS = [
    {"likelihood": kb.Gaussian},
    {"likelihood": kb.Gaussian, "use_bias": True, "prioritize_addition": True},
    {"likelihood": kb.Gaussian, "fixed_noise": True, "noise_std": 0.3},
    {"likelihood": kb.Gaussian, "iterations": 4},
    {"likelihood": kb.Bernoulli},
    {"likelihood": kb.Bernoulli, "use_bias": True, "prioritize_deletion": False},
]


@pytest.mark.parametrize("settings", SETTINGS)
def test_numpy_source_fits_as_inference(settings):
    basis, targets = problem(settings["likelihood"])
    expected = kb.Korvane(**settings).inference(basis, targets)
    source = NumpyColumns(basis)
    estimator = kb.Korvane(**settings)
    result = _engine.inference(estimator, source, targets)

    assert result.keys() == expected.keys() | {"column_scales"}
    np.testing.assert_array_equal(result["relevant_idx"], expected["relevant_idx"])
    assert result["status"] == expected["status"]
    if settings["likelihood"] == kb.Gaussian:
        keys = ("mean", "covariance", "alpha", "beta", "log_marginal_likelihood_trace")
        tolerance = 1e-9
        assert result["n_iter"] == expected["n_iter"]
    else:
        # Products that differ in rounding move each posterior mode within the mode search's
        # tolerance, and near-equal gains may then be taken in another order on the way.
        keys = ("mean", "covariance", "alpha")
        tolerance = 1e-5
        np.testing.assert_allclose(result["log_marginal_likelihood_trace"][-1],
                                   expected["log_marginal_likelihood_trace"][-1], rtol=1e-8)
    for key in keys:
        np.testing.assert_allclose(result[key], expected[key], rtol=tolerance, atol=1e-12,
                                   err_msg=key)
    assert source.calls.count("measure_columns") == 1


def test_iterations_that_add_nothing_ask_the_source_nothing():
    basis, targets = problem(kb.Gaussian)
    source = NumpyColumns(basis)
    result = _engine.inference(kb.Korvane(), source, targets)
    products = source.calls.count("transpose_times")
    assert products <= 2 + source.calls.count("column")
    assert products + source.calls.count("column") < result["n_iter"]


class Misshapen(NumpyColumns):
    def __init__(self, basis, broken, answer):
        super().__init__(basis)
        setattr(self, broken, lambda *arguments: answer)


@pytest.mark.parametrize("broken, answer, message", [
    ("measure_columns", (np.ones(N_COLUMNS - 1), np.ones(N_COLUMNS)),
     r"measure_columns\(\) returned .* shape 29 "),
    ("measure_columns", np.ones(N_COLUMNS), "a tuple of two arrays"),
    ("transpose_times", np.ones((N_COLUMNS, 5)), r"transpose_times\(\) returned .* shape 30 x 5"),
    ("column", np.ones((N_SAMPLES, 1)), r"column\(\) returned .* shape 50 x 1"),
    ("column", "text", r"column\(\) must return float64 values"),
    ("weighted_products", (np.ones((N_COLUMNS, 3)),), "a tuple of two arrays"),
    ("weighted_products", (np.ones((N_COLUMNS, 3)), np.ones(3)), r"weighted_products\(\)"),
])
def test_misshapen_answers_are_refused(broken, answer, message):
    likelihood = kb.Bernoulli if broken == "weighted_products" else kb.Gaussian
    basis, targets = problem(likelihood)
    with pytest.raises(RuntimeError, match=message):
        _engine.inference(kb.Korvane(likelihood=likelihood),
                                   Misshapen(basis, broken, answer), targets)


def test_source_errors_pass_through_and_the_estimator_stays_usable():
    basis, targets = problem(kb.Gaussian)
    estimator = kb.Korvane()
    failing = NumpyColumns(basis)
    failing.transpose_times = lambda vectors: 1 / 0
    with pytest.raises(ZeroDivisionError):
        _engine.inference(estimator, failing, targets)
    result = _engine.inference(estimator, NumpyColumns(basis), targets)
    assert result["status"] == 0


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_non_finite_columns_are_refused(value):
    basis, targets = problem(kb.Gaussian)
    basis[7, 3] = value
    with pytest.raises(ValueError, match="finite"):
        _engine.inference(kb.Korvane(), NumpyColumns(basis), targets)


class InfiniteNormColumns(NumpyColumns):
    """A source that reports an infinite norm, rather than NaN, for a column it cannot measure."""

    def measure_columns(self):
        norms, fingerprints = super().measure_columns()
        norms[3] = np.inf
        return norms, fingerprints


def test_infinite_norms_are_refused():
    basis, targets = problem(kb.Gaussian)
    with pytest.raises(ValueError, match="finite"):
        _engine.inference(kb.Korvane(), InfiniteNormColumns(basis), targets)
