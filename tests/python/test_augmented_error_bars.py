"""The error bars of the function at the query, held against the model it approximates: the
kept functions augmented, at each query, by the kernel function centred there, whose exact
posterior a few lines of NumPy compute by brute force. The approximation leaves out the
correlation of the query's function with the kept ones: it is exact where there is none, and
how far it departs elsewhere is the quality bench's figure, not a test's. Also the bench's
faster form of the same posterior, and where the classifier's probabilities go far from the
data."""

import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.special import expit
from sklearn.datasets import make_friedman1
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.preprocessing import StandardScaler

from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor
from korvane.datasets import make_sinc_regression

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from error_bars import exact_augmented_std  # noqa: E402

SINC_GAMMA = 1 / (2 * 2.0**2)


def brute_force_augmented_std(model, X, y, queries, gamma, sample_weight=None):
    """For each query on its own: the design of the kept functions, the intercept and the RBF
    function centred on the query; the posterior covariance of its weights under the fitted
    precisions, the query function's weight with prior variance the weighted mean square of the
    targets about the intercept; the predictive variance at the query, noise included."""
    weights = np.ones(len(y)) if sample_weight is None else sample_weight
    prior_variance = np.sum(weights * (y - model.intercept_) ** 2) / np.sum(weights)
    prior_precision = np.diag(np.append(model.alpha_, 1.0 / prior_variance))
    stds = []
    for query in queries:
        centres = np.vstack([model.relevance_vectors_, query])

        def augmented_design(points):
            kernel = rbf_kernel(points, centres, gamma=gamma)
            intercept = [np.ones(len(points))] if model.fit_intercept else []
            return np.column_stack([kernel[:, :-1], *intercept, kernel[:, -1]])

        design = augmented_design(X)
        covariance = np.linalg.inv(model.beta_ * design.T @ np.diag(weights) @ design
                                   + prior_precision)
        at_query = augmented_design(query[None, :])[0]
        stds.append(np.sqrt(1.0 / model.beta_ + at_query @ covariance @ at_query))
    return np.array(stds)


def sinc_problem():
    X, y = make_sinc_regression(100, noise=0.1, random_state=0)
    return X, y, SINC_GAMMA


def friedman_problem():
    X, y = make_friedman1(300, noise=1.0, random_state=0)
    X = StandardScaler().fit_transform(X)
    return X, y, 1.0 / (X.shape[1] * X.var())


def fitted(problem, sample_weight=None):
    X, y, gamma = problem()
    model = RelevanceVectorRegressor(gamma=gamma, calibration_folds=None)
    return model.fit(X, y, sample_weight=sample_weight), X, y, gamma


def queries_for(X, rng):
    """Training inputs, points between and beyond them, and points far from all of them."""
    centre, spread = X.mean(axis=0), X.std(axis=0)
    near = X[rng.choice(len(X), 10, replace=False)]
    around = centre + 1.5 * spread * rng.standard_normal((30, X.shape[1]))
    far = centre + 60 * spread * rng.choice([-1.0, 1.0], (3, X.shape[1]))
    return np.vstack([near, around, far])


WEIGHTS = np.random.default_rng(5).integers(1, 4, 100).astype(float)
CASES = {"sinc": (sinc_problem, None), "sinc, integer weights": (sinc_problem, WEIGHTS),
         "friedman1, 5 features": (friedman_problem, None)}


@pytest.mark.parametrize("problem, sample_weight", CASES.values(), ids=CASES.keys())
def test_the_bench_computes_the_augmented_posterior_exactly(problem, sample_weight):
    model, X, y, gamma = fitted(problem, sample_weight)
    queries = queries_for(X, np.random.default_rng(1))
    np.testing.assert_allclose(
        exact_augmented_std(model, X, y, queries, gamma, sample_weight),
        brute_force_augmented_std(model, X, y, queries, gamma, sample_weight), rtol=1e-8)


@pytest.mark.parametrize("problem, sample_weight", CASES.values(), ids=CASES.keys())
def test_far_from_the_data_the_std_is_the_augmented_models(problem, sample_weight):
    # Where the query's function vanishes at every training input, the augmented posterior
    # factorises and the approximation is exact: the prior variance and the noise decide it.
    model, X, y, gamma = fitted(problem, sample_weight)
    far = queries_for(X, np.random.default_rng(2))[-3:]
    _, std = model.predict(far, return_std=True)
    np.testing.assert_allclose(
        std, brute_force_augmented_std(model, X, y, far, gamma, sample_weight), rtol=1e-9)


def two_far_apart_groups():
    """Noisy sinc on [-10, 10], and far from it a group of rows whose targets are exactly 0:
    no function there is worth keeping, and no kernel function centred there reaches the
    first group (beyond the smallest double)."""
    X, y = make_sinc_regression(100, noise=0.1, random_state=0)
    silent = 300.0 + np.random.default_rng(6).uniform(-10.0, 10.0, (50, 1))
    return np.concatenate([X, silent]), np.concatenate([y, np.zeros(50)])


@pytest.mark.parametrize("sample_weight", [None, np.random.default_rng(7).integers(1, 4, 150)],
                         ids=["unweighted", "integer weights"])
def test_where_the_query_function_meets_no_kept_one_the_std_is_the_augmented_models(
        sample_weight):
    # Without an intercept, a query among the silent rows has a function that is zero wherever
    # a kept one is not: nothing for it to correlate with, so the std there is exact. It tests
    # the information each weighted row gives that function and the prior it starts from.
    X, y = two_far_apart_groups()
    model = RelevanceVectorRegressor(gamma=SINC_GAMMA, fit_intercept=False,
                                     calibration_folds=None)
    model.fit(X, y, sample_weight=sample_weight)
    assert 0 < model.relevant_indices_.size and np.all(model.relevant_indices_ < 100)
    queries = np.linspace(288.0, 312.0, 49)[:, None]
    _, std = model.predict(queries, return_std=True)
    weights = None if sample_weight is None else sample_weight.astype(float)
    np.testing.assert_allclose(
        std, brute_force_augmented_std(model, X, y, queries, SINC_GAMMA, weights), rtol=1e-9)


@pytest.mark.parametrize("sample_weight", [None, WEIGHTS], ids=["unweighted", "integer weights"])
def test_among_the_inputs_of_a_sparse_fit_the_std_is_close_to_the_augmented_models(
        sample_weight):
    # A few kept functions on sinc: the query's function correlates little with them inside the
    # training range, and the std there is within a few per cent of the exact one.
    model, X, y, gamma = fitted(sinc_problem, sample_weight)
    assert model.relevant_indices_.size <= 5
    queries = np.linspace(-10.0, 10.0, 81)[:, None]
    _, std = model.predict(queries, return_std=True)
    exact = brute_force_augmented_std(model, X, y, queries, gamma, sample_weight)
    np.testing.assert_allclose(std, exact, rtol=0.05)


@pytest.mark.parametrize("base_rate", [0.5, 0.8, 0.98])
def test_far_from_the_data_two_class_probabilities_stay_below_the_moderation_bound(base_rate):
    # Far away the log-odds are the intercept b moderated by its variance plus b^2, the prior of
    # the query's function: b / sqrt(1 + pi (s^2 + b^2) / 8), whose size never reaches
    # sqrt(8 / pi) however sure the intercept is.
    rng = np.random.default_rng(0)
    X = rng.standard_normal((300, 2))
    labels = (rng.uniform(size=300) < base_rate).astype(int)
    model = RelevanceVectorClassifier(gamma=0.5).fit(X, labels)
    far = np.array([[80.0, 80.0], [-80.0, 60.0]])
    probabilities = model.predict_proba(far)[:, 1]
    bound = expit(np.sqrt(8.0 / np.pi))
    assert np.all(probabilities < bound)
    # Between even odds and the intercept's own logistic, on its side.
    intercept = expit(model.intercept_[0])
    assert np.all((probabilities - 0.5) * (intercept - 0.5) >= 0)
    assert np.all(np.abs(probabilities - 0.5) <= np.abs(intercept - 0.5))
