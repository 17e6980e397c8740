"""RelevanceVectorClassifier: its Laplace posterior in the caller's units, moderated
probabilities, labels of any kind, and one-vs-rest for more than two classes."""

import numpy as np
import pytest
from scipy.special import expit
from sklearn.datasets import make_blobs
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics.pairwise import rbf_kernel

from _korvane_bindings import Bernoulli, Korvane
from korvane import RelevanceVectorClassifier, _engine
from korvane.datasets import make_two_class_mixture

GAMMA = 1 / (2 * 0.3**2)
X, LABELS = make_two_class_mixture(60, random_state=5)
QUERIES = np.array([[0.0, 0.3], [-0.5, 0.5], [1.5, 1.5], [0.4, -0.2], [0.0, 0.0], [-0.3, 0.0]])


@pytest.fixture(scope="module")
def two_class_model():
    return RelevanceVectorClassifier(gamma=GAMMA).fit(X, LABELS)


def design_with_intercept(model, X):
    """The kept kernel functions at X and a column of ones, from the public attributes."""
    kernel = rbf_kernel(X, model.relevance_vectors_, gamma=model.gamma)
    return np.hstack([kernel, np.ones((len(X), 1))])


def test_posterior_is_the_laplace_approximation_at_the_mode(two_class_model):
    # At the mode the gradient of the penalised log-likelihood vanishes and sigma_ is the
    # inverse Hessian: both hold only with alpha_ in the units of coef_.
    model = two_class_model
    design = design_with_intercept(model, X)
    weights = np.append(model.coef_[0], model.intercept_[0])
    probabilities = expit(design @ weights)

    likelihood_gradient = design.T @ (LABELS - probabilities)
    np.testing.assert_allclose(likelihood_gradient, model.alpha_[0] * weights, atol=1e-5)
    hessian = design.T @ (design * (probabilities * (1 - probabilities))[:, None])
    hessian += np.diag(model.alpha_[0])
    np.testing.assert_allclose(model.sigma_[0] @ hessian, np.eye(len(weights)), atol=1e-8)


def test_the_fit_is_the_engines_with_the_newton_search_of_the_mode(two_class_model):
    model = two_class_model
    basis = rbf_kernel(X, gamma=GAMMA)
    fit = _engine.inference(Korvane(likelihood=Bernoulli, use_bias=True), basis, LABELS,
                            tol=model.tol, bar_losing_actions=True, mode_search="newton")
    np.testing.assert_array_equal(model.relevant_indices_, fit["relevant_idx"][:-1])
    assert model.n_iter_[0] == fit["n_iter"]
    # Bit for bit: the other search ends elsewhere within its tolerance.
    np.testing.assert_array_equal(np.append(model.coef_[0], model.intercept_[0]), fit["mean"])


def query_function_variance(model, queries):
    """The variance that the RBF function centred on each query adds to the log-odds: the
    squared intercept is its weight's prior variance, and each training row informs it with the
    logistic's curvature at even odds, 1/4."""
    information = np.sum(rbf_kernel(queries, model.X_fit_, gamma=model.gamma) ** 2, axis=1) / 4
    return 1.0 / (1.0 / model.intercept_[0] ** 2 + information)


def test_probabilities_average_the_logistic_over_the_posterior(two_class_model):
    model = two_class_model
    design = design_with_intercept(model, QUERIES)
    weights = np.append(model.coef_[0], model.intercept_[0])
    rng = np.random.default_rng(0)
    draws = rng.multivariate_normal(weights, model.sigma_[0], 200_000)
    # The weight of the function added at each query, integrated out with the others.
    added = rng.standard_normal((len(QUERIES), len(draws))) * np.sqrt(
        query_function_variance(model, QUERIES))[:, None]
    monte_carlo = expit(design @ draws.T + added).mean(axis=1)  # sampling error below 0.002

    probabilities = model.predict_proba(QUERIES)[:, 1]

    np.testing.assert_allclose(probabilities, monte_carlo, atol=0.015)
    # The posterior is wide enough here that ignoring it would be far off.
    assert np.max(np.abs(expit(design @ weights) - monte_carlo)) > 0.03
    np.testing.assert_allclose(model.predict_proba(QUERIES).sum(axis=1), 1.0)
    np.testing.assert_allclose(expit(model.decision_function(QUERIES)), probabilities)


LABEL_KINDS = {
    "0 and 1": np.array([0, 1]),
    "-1 and +1": np.array([-1, 1]),
    "strings": np.array(["absent", "present"]),
    "floats": np.array([0.0, 1.0]),
}


@pytest.mark.parametrize("kind", list(LABEL_KINDS))
def test_labels_of_any_kind_make_the_same_model(kind, two_class_model):
    classes = LABEL_KINDS[kind]
    labels = classes[LABELS.astype(int)]
    model = RelevanceVectorClassifier(gamma=GAMMA).fit(X, labels)

    np.testing.assert_array_equal(model.classes_, classes)
    predictions = model.predict(QUERIES)
    assert predictions.dtype == labels.dtype
    reference_predictions = two_class_model.predict(QUERIES).astype(int)
    np.testing.assert_array_equal(predictions, classes[reference_predictions])
    np.testing.assert_array_equal(model.decision_function(QUERIES),
                                  two_class_model.decision_function(QUERIES))
    np.testing.assert_array_equal(predictions,
                                  classes[np.argmax(model.predict_proba(QUERIES), axis=1)])


@pytest.fixture(scope="module")
def three_blobs():
    X, y = make_blobs(150, centers=[[0, 0], [3, 0], [0, 3]], cluster_std=1.0, random_state=1)
    labels = np.array(["red", "green", "blue"])[y]
    return X, labels, RelevanceVectorClassifier(gamma=0.5).fit(X, labels)


def test_one_vs_rest_stacks_one_binary_model_per_class(three_blobs):
    X, labels, model = three_blobs
    n_kept = len(model.relevant_indices_)
    np.testing.assert_array_equal(model.classes_, ["blue", "green", "red"])
    assert model.coef_.shape == (3, n_kept) and model.intercept_.shape == (3,)
    assert model.alpha_.shape == (3, n_kept + 1)
    assert model.sigma_.shape == (3, n_kept + 1, n_kept + 1)

    binary_log_odds = []
    for problem, label in enumerate(model.classes_):
        binary = RelevanceVectorClassifier(gamma=0.5).fit(X, labels == label)
        slots = np.searchsorted(model.relevant_indices_, binary.relevant_indices_)
        kept = np.append(slots, n_kept)
        dropped = np.setdiff1d(np.arange(n_kept), slots)

        np.testing.assert_array_equal(model.coef_[problem, slots], binary.coef_[0])
        assert np.all(model.coef_[problem, dropped] == 0)
        assert model.intercept_[problem] == binary.intercept_[0]
        np.testing.assert_array_equal(model.alpha_[problem, kept], binary.alpha_[0])
        assert np.all(np.isinf(model.alpha_[problem, dropped]))
        np.testing.assert_array_equal(model.sigma_[problem][np.ix_(kept, kept)], binary.sigma_[0])
        sigma = model.sigma_[problem]
        assert not sigma[dropped].any() and not sigma[:, dropped].any()
        binary_log_odds.append(binary.decision_function(X))

    binary_log_odds = np.column_stack(binary_log_odds)
    np.testing.assert_allclose(model.decision_function(X), binary_log_odds)
    softmax = np.exp(binary_log_odds) / np.exp(binary_log_odds).sum(axis=1, keepdims=True)
    np.testing.assert_allclose(model.predict_proba(X), softmax)


def test_one_vs_rest_prediction_agrees_with_its_probabilities(three_blobs):
    X, labels, model = three_blobs
    probabilities = model.predict_proba(X)
    decision = model.decision_function(X)
    assert decision.shape == probabilities.shape == (len(X), 3)
    np.testing.assert_array_equal(np.argmax(decision, axis=1), np.argmax(probabilities, axis=1))
    most_probable = model.classes_[np.argmax(probabilities, axis=1)]
    np.testing.assert_array_equal(model.predict(X), most_probable)
    assert model.score(X, labels) > 0.85
    # Far from every blob no class is likely against the rest; normalising must not fail.
    far = model.predict_proba(np.array([[1e3, -1e3]]))
    assert np.all(np.isfinite(far)) and far.sum() == pytest.approx(1.0)


def test_iteration_limit_is_reported_per_problem(three_blobs):
    X, labels, _ = three_blobs
    with pytest.warns(ConvergenceWarning, match="max_iter=2"):
        model = RelevanceVectorClassifier(gamma=0.5, max_iter=2).fit(X, labels)
    np.testing.assert_array_equal(model.converged_, [False, False, False])
    np.testing.assert_array_equal(model.n_iter_, [2, 2, 2])
    assert [len(trace) for trace in model.log_marginal_likelihood_trace_] == [2, 2, 2]


@pytest.mark.parametrize("gamma", ["scale", 5.0, 20.0])
def test_far_from_every_training_point_the_odds_move_toward_even(gamma):
    # A few bumps on a background: the intercept alone decides far from the data, and its
    # logistic was 0.997 on this problem at the default width.
    X_train, labels = make_two_class_mixture(250, random_state=0)
    model = RelevanceVectorClassifier(gamma=gamma).fit(X_train, labels)
    far = np.array([[10.0, 10.0], [-10.0, 5.0], [0.0, -20.0], [100.0, 100.0]])
    background = expit(abs(model.intercept_[0]))
    probabilities = model.predict_proba(far)
    assert probabilities.max() <= 0.9
    assert np.all(np.abs(probabilities[:, 1] - 0.5) < background - 0.5)
    # Among the training points the query's function is pinned down and changes little.
    near = model.predict_proba(X_train)
    assert np.mean(np.abs(near - 0.5).max(axis=1) > 0.4) > 0.5
