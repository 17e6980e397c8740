"""Sample and class weights of both estimators: integer weights fit as repeated rows, a zero
weight (a sample's or its class's) as a removed row, class weights as the sample weights they
stand for, weights too small to count as the rows, the weights a fit refuses, and a dask.array
fit with weights."""

import warnings

import dask.array as da
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.utils.class_weight import compute_sample_weight

from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor, SampleWeightWarning


def problem(estimator, seed=0, n=60):
    """Inputs, targets and integer weights from 0 to 3 (zeros and repeats among them)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    signal = 2.0 * np.sin(X[:, 0]) - X[:, 1]
    if isinstance(estimator, RelevanceVectorRegressor):
        y = signal + 0.2 * rng.normal(size=n)
    else:
        y = np.where(signal + rng.logistic(size=n) > 0, "yes", "no")
    weights = rng.integers(0, 4, size=n)
    assert np.any(weights == 0) and np.any(weights > 1)
    return X, y, weights


def outputs(model, X):
    """What a fitted model says at X: its predictions and, where it has them, its
    uncertainties."""
    if isinstance(model, RelevanceVectorRegressor):
        return model.predict(X, return_std=True)
    return model.decision_function(X), model.predict_proba(X)


# A kernel regression fixes its noise here: repeated rows bring twin kernel functions, which the
# fit on them sets aside one iteration each, and that moves its schedule of noise re-estimates.
ESTIMATORS = {
    "regressor, features": RelevanceVectorRegressor(kernel=None, calibration_folds=None),
    "regressor, rbf": RelevanceVectorRegressor(gamma=0.5, fixed_noise=True, noise_std=0.2,
                                               calibration_folds=None),
    "regressor, gamma scale": RelevanceVectorRegressor(fixed_noise=True, noise_std=0.2,
                                                       calibration_folds=None),
    "classifier, features": RelevanceVectorClassifier(kernel=None),
    "classifier, rbf": RelevanceVectorClassifier(),
}


@pytest.mark.parametrize("estimator", ESTIMATORS.values(), ids=ESTIMATORS.keys())
def test_integer_weights_fit_as_repeated_rows(estimator):
    X, y, weights = problem(estimator)
    X_test = np.random.default_rng(9).normal(size=(30, 3))
    weighted = clone(estimator).fit(X, y, sample_weight=weights)
    repeated = clone(estimator).fit(np.repeat(X, weights, axis=0), np.repeat(y, weights))
    for got, expected in zip(outputs(weighted, X_test), outputs(repeated, X_test)):
        np.testing.assert_allclose(got, expected, rtol=1e-7, atol=1e-9)
    if estimator.kernel is None:
        np.testing.assert_array_equal(weighted.relevant_indices_, repeated.relevant_indices_)
        np.testing.assert_allclose(weighted.coef_, repeated.coef_, rtol=1e-7)


@pytest.mark.parametrize("kernel", [None, "rbf", "precomputed"])
@pytest.mark.parametrize("estimator_class", [RelevanceVectorRegressor,
                                             RelevanceVectorClassifier])
def test_a_zero_weight_is_a_removed_row(estimator_class, kernel):
    estimator = estimator_class(kernel=kernel, gamma=0.2)
    X, y, weights = problem(estimator, seed=1)
    kept = weights > 0
    rows = np.flatnonzero(kept)
    X_test = np.random.default_rng(8).normal(size=(20, 3))
    if kernel == "precomputed":
        X, X_test = rbf_kernel(X, gamma=0.2), rbf_kernel(X_test, X, gamma=0.2)
    X_kept = X[rows][:, rows] if kernel == "precomputed" else X[rows]
    X_test_kept = X_test[:, rows] if kernel == "precomputed" else X_test

    removed = estimator_class(kernel=kernel, gamma=0.2).fit(X_kept, y[rows], weights[rows])
    zero = estimator.fit(X, y, sample_weight=weights)
    for got, expected in zip(outputs(zero, X_test), outputs(removed, X_test_kept)):
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-15)
    # Kernel candidates keep the numbers of the rows the caller gave.
    expected_indices = (removed.relevant_indices_ if kernel is None
                        else rows[removed.relevant_indices_])
    np.testing.assert_array_equal(zero.relevant_indices_, expected_indices)


@pytest.mark.parametrize("class_weight", ["balanced", {"no": 3.0, "yes": 0.5}])
def test_class_weights_are_the_sample_weights_they_stand_for(class_weight):
    X, y, weights = problem(RelevanceVectorClassifier(), seed=2)
    X, y, weights = X[:45], y[:45], weights[:45] + 1  # classes of unequal counts, no zero
    by_class = RelevanceVectorClassifier(class_weight=class_weight).fit(X, y, weights)
    # "balanced" counts each class as the rows repeated by their weights would.
    repeated_labels = np.repeat(y, weights)
    repeated_weights = compute_sample_weight(class_weight, repeated_labels)
    of_class = {label: repeated_weights[repeated_labels == label][0] for label in ("no", "yes")}
    explicit = RelevanceVectorClassifier().fit(
        X, y, weights * np.array([of_class[label] for label in y]))
    np.testing.assert_allclose(by_class.decision_function(X), explicit.decision_function(X),
                               rtol=1e-9)
    np.testing.assert_allclose(by_class.class_weight_, [of_class["no"], of_class["yes"]],
                               rtol=1e-15)


@pytest.mark.parametrize("kernel", [None, "rbf"])
def test_a_class_of_weight_zero_is_removed_with_its_rows(kernel):
    rng = np.random.default_rng(6)
    X = rng.normal(size=(90, 2))
    y = np.array(["a", "b", "c"])[np.argmax(X @ [[1.0, -1.0, 0.0], [0.0, 1.0, -1.0]]
                                            + rng.logistic(size=(90, 3)), axis=1)]
    others = np.flatnonzero(y != "a")
    zero_class = RelevanceVectorClassifier(kernel, class_weight={"a": 0.0, "b": 2.0}).fit(X, y)
    removed = RelevanceVectorClassifier(kernel, class_weight={"b": 2.0}).fit(X[others],
                                                                             y[others])
    np.testing.assert_array_equal(zero_class.classes_, ["b", "c"])
    np.testing.assert_array_equal(zero_class.class_weight_, [2.0, 1.0])
    expected_indices = (removed.relevant_indices_ if kernel is None
                        else others[removed.relevant_indices_])
    np.testing.assert_array_equal(zero_class.relevant_indices_, expected_indices)
    np.testing.assert_allclose(zero_class.predict_proba(X), removed.predict_proba(X[:, :]),
                               rtol=1e-12, atol=1e-15)
    # With two classes, nothing is left to tell apart.
    with pytest.raises(ValueError, match="got 1 class"):
        RelevanceVectorClassifier(kernel, class_weight={"a": 0}).fit(X[y != "c"], y[y != "c"])


@pytest.mark.parametrize("estimator", [RelevanceVectorRegressor(calibration_folds=None),
                                       RelevanceVectorClassifier()],
                         ids=["regressor", "classifier"])
def test_weights_that_count_far_fewer_observations_than_rows_warn(estimator):
    X, y, _ = problem(estimator, seed=5, n=100)
    with pytest.warns(SampleWeightWarning, match=r"add up to 1 observations for 100 rows"):
        clone(estimator).fit(X, y, sample_weight=np.full(100, 0.01))
    # Weights about 1 count about as many observations as there are rows.
    with warnings.catch_warnings():
        warnings.simplefilter("error", SampleWeightWarning)
        clone(estimator).fit(X, y, sample_weight=np.linspace(0.3, 1.7, 100))


@pytest.mark.parametrize("weights, message", [
    (-np.ones(10), "Negative values in data passed to `sample_weight`"),
    (np.zeros(10), "Sample weights must contain at least one non-zero number"),
    (np.ones(9), r"sample_weight.shape == \(9,\), expected \(10,\)"),
])
@pytest.mark.parametrize("estimator_class", [RelevanceVectorRegressor,
                                             RelevanceVectorClassifier])
def test_weights_that_cannot_count_rows_are_refused(estimator_class, weights, message):
    X = np.random.default_rng(3).normal(size=(10, 2))
    y = np.arange(10) % 2
    with pytest.raises(ValueError, match=message):
        estimator_class().fit(X, y, sample_weight=weights)


@pytest.mark.parametrize("kernel", [None, "rbf"])
@pytest.mark.parametrize("estimator_class", [RelevanceVectorRegressor,
                                             RelevanceVectorClassifier])
def test_a_dask_fit_takes_the_weights_too(estimator_class, kernel):
    estimator = estimator_class(kernel=kernel, gamma=0.2)
    if isinstance(estimator, RelevanceVectorRegressor):
        estimator.set_params(calibration_folds=None)
    X, y, weights = problem(estimator, seed=4)
    in_memory = clone(estimator).fit(X, y, sample_weight=weights)
    expected = outputs(in_memory, X)
    on_dask = clone(estimator).fit(da.from_array(X, chunks=(20, 3)), y, sample_weight=weights)
    np.testing.assert_array_equal(on_dask.relevant_indices_, in_memory.relevant_indices_)
    for got, want in zip(outputs(on_dask, X), expected):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-8)
    np.testing.assert_allclose(on_dask.alpha_, in_memory.alpha_, rtol=1e-5)


@pytest.mark.parametrize("weights, error, message", [
    (np.ones(19), ValueError, r"one entry per row \(got 19 for 20 rows\)"),
    (np.full(20, np.nan), ValueError, "finite and non-negative"),
    (np.zeros(20), ValueError, "must not all be zero"),
    (np.ones((20, 1)), RuntimeError, "sample_weight must be 1D"),
])
def test_the_private_entry_refuses_weights_before_any_work(weights, error, message):
    from _korvane_bindings import Korvane

    from korvane import _engine

    rng = np.random.default_rng(5)
    basis = rng.normal(size=(20, 4))
    with pytest.raises(error, match=message):
        _engine.inference(Korvane(), basis, basis[:, 1], sample_weight=weights)
