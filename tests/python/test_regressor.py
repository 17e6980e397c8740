"""RelevanceVectorRegressor: its posterior in the caller's units, predictive uncertainty, the
candidate bases it accepts, feature selection and the iteration limit."""

import warnings

import numpy as np
import pytest
from sklearn.datasets import make_friedman1
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.preprocessing import StandardScaler

from korvane import RelevanceVectorRegressor, SparsityWarning
from korvane.datasets import make_sinc_regression

GAMMA = 1 / (2 * 2.0**2)  # sinc is well described by Gaussians of width 2


X, Y = make_sinc_regression(100, noise=0.1, random_state=0)
X_TEST = np.linspace(-12.0, 12.0, 49)[:, None]  # also beyond the training inputs


def sparse_linear_problem(n=80, n_features=12, seed=4):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, n_features))
    y = 3.0 * X[:, 2] - 2.0 * X[:, 7] + 0.1 * rng.normal(size=n)
    return X, y


def kept_design(model, X):
    """The kept basis functions of a fitted model at X, then a column of ones when it has an
    intercept, computed from its public attributes."""
    if model.kernel is None:
        design = X[:, model.relevant_indices_]
    else:
        design = rbf_kernel(X, model.relevance_vectors_, gamma=model.gamma)
    if model.fit_intercept:
        design = np.hstack([design, np.ones((len(X), 1))])
    return design


MODELS = {
    "rbf with intercept": (RelevanceVectorRegressor(gamma=GAMMA), X, Y),
    "rbf without intercept": (RelevanceVectorRegressor(gamma=GAMMA, fit_intercept=False), X, Y),
    "rbf, fixed noise": (RelevanceVectorRegressor(gamma=GAMMA, fixed_noise=True, noise_std=0.1),
                         X, Y),
    "input features": (RelevanceVectorRegressor(kernel=None), *sparse_linear_problem()),
}


@pytest.fixture(scope="module", params=list(MODELS), ids=list(MODELS))
def fitted(request):
    model, X, y = MODELS[request.param]
    return model.fit(X, y), X, y


def test_sigma_and_coef_are_the_posterior_of_alpha_and_beta(fitted):
    # One posterior in the caller's units: from alpha_ and beta_ alone, the precision matrix
    # beta Phi^T Phi + diag(alpha) gives back sigma_ and the posterior mean.
    model, X, y = fitted
    design = kept_design(model, X)
    precision = model.beta_ * design.T @ design + np.diag(model.alpha_)

    np.testing.assert_allclose(model.sigma_ @ precision, np.eye(len(precision)), atol=1e-6)
    weights = np.linalg.solve(precision, model.beta_ * design.T @ y)
    np.testing.assert_allclose(np.append(model.coef_, model.intercept_)[: len(weights)], weights,
                               rtol=1e-6, atol=1e-9)
    assert model.fit_intercept or model.intercept_ == 0.0


def query_function_variance(model, X_query, y):
    """The variance that the RBF function centred on each query adds to the predictor: its
    weight has the targets' mean square about the intercept as prior variance, and each training
    row informs it with the noise precision."""
    if model.kernel is None:
        return np.zeros(len(X_query))
    prior_variance = np.mean((y - model.intercept_) ** 2)
    information = model.beta_ * np.sum(rbf_kernel(X_query, model.X_fit_, gamma=GAMMA) ** 2, axis=1)
    return 1.0 / (1.0 / prior_variance + information)


def test_predictive_mean_and_std_follow_from_the_posterior(fitted):
    model, X, y = fitted
    X_test = X_TEST if model.kernel is not None else X[:7] + 0.5
    design, test_design = kept_design(model, X), kept_design(model, X_test)
    precision = model.beta_ * design.T @ design + np.diag(model.alpha_)
    expected_mean = test_design @ np.linalg.solve(precision, model.beta_ * design.T @ y)
    weight_variance = np.sum(test_design * np.linalg.solve(precision, test_design.T).T, axis=1)
    variance = 1 / model.beta_ + weight_variance + query_function_variance(model, X_test, y)

    mean, std = model.predict(X_test, return_std=True)

    np.testing.assert_allclose(mean, expected_mean, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(std, model.std_calibration_ * np.sqrt(variance), rtol=1e-6)
    np.testing.assert_array_equal(model.predict(X_test), mean)


def test_far_from_the_data_the_std_grows_to_the_spread_of_the_targets():
    model = RelevanceVectorRegressor(gamma=GAMMA).fit(X, Y)
    _, std = model.predict(np.array([[0.0], [15.0], [50.0]]), return_std=True)
    spread = np.mean((Y - model.intercept_) ** 2)
    far_variance = 1 / model.beta_ + model.sigma_[-1, -1] + spread
    assert std[2] == pytest.approx(model.std_calibration_ * np.sqrt(far_variance), rel=1e-9)
    assert std[0] < std[1] < std[2]
    assert model.beta_**-0.5 == pytest.approx(0.1, rel=0.3)


def friedman_problem(n, seed):
    X, y = make_friedman1(n, noise=1.0, random_state=seed)
    return StandardScaler().fit_transform(X), y


def test_cross_validation_makes_the_error_bars_cover_held_out_targets():
    # Friedman's first function on 300 rows: the sparse model's own error bars cover about
    # three quarters of held-out targets, because the functions it leaves out leave errors
    # between the training rows that its posterior does not know about.
    X_all, y_all = friedman_problem(1300, seed=0)
    X_fit, y_fit, X_held, y_held = X_all[:300], y_all[:300], X_all[300:], y_all[300:]

    def coverage(model):
        mean, std = model.fit(X_fit, y_fit).predict(X_held, return_std=True)
        return np.mean(np.abs(y_held - mean) <= 2 * std)

    uncalibrated = RelevanceVectorRegressor(gamma="scale", calibration_folds=None)
    assert coverage(uncalibrated) < 0.9 and uncalibrated.std_calibration_ == 1.0
    calibrated = RelevanceVectorRegressor(gamma="scale")
    assert 0.88 <= coverage(calibrated) <= 0.99
    assert calibrated.std_calibration_ > 1.2
    np.testing.assert_array_equal(calibrated.predict(X_held), uncalibrated.predict(X_held))


def test_cross_validation_widens_the_error_bars_of_features_chosen_among_many():
    # 60 rows, 500 features of which 20 carry weak weights: the evidence keeps a feature or
    # two, chosen because they fit these rows, and its noise estimate is too small. A scale
    # from the fit's own leverages (leave-one-out at the fitted precisions) is about 1 here;
    # refitting each fold sees the choice.
    rng = np.random.default_rng(1)
    X_all = rng.standard_normal((3060, 500))
    weights = np.zeros(500)
    true = rng.choice(500, 20, replace=False)
    weights[true] = rng.uniform(0.3, 1.0, 20) * rng.choice([-1, 1], 20)
    y_all = X_all @ weights + rng.standard_normal(3060)
    X_fit, y_fit, X_held, y_held = X_all[:60], y_all[:60], X_all[60:], y_all[60:]

    def coverage(model):
        mean, std = model.fit(X_fit, y_fit).predict(X_held, return_std=True)
        return np.mean(np.abs(y_held - mean) <= 2 * std)

    calibrated = RelevanceVectorRegressor(kernel=None)
    uncalibrated = RelevanceVectorRegressor(kernel=None, calibration_folds=None)
    assert coverage(calibrated) > coverage(uncalibrated) + 0.02
    assert calibrated.std_calibration_ > 1.1


def test_fixed_noise_keeps_its_precision():
    model = RelevanceVectorRegressor(gamma=GAMMA, fixed_noise=True, noise_std=0.25).fit(X, Y)
    assert model.beta_ == 16.0


@pytest.mark.parametrize("kernel", ["rbf", None])
def test_a_model_of_its_intercept_alone_predicts_it(kernel):
    # Noise fixed far above the signal leaves no function worth its prior.
    model = RelevanceVectorRegressor(kernel, fixed_noise=True, noise_std=100.0).fit(X, Y)
    assert model.relevant_indices_.size == 0 and model.coef_.shape == (0,)
    mean, std = model.predict(X_TEST, return_std=True)
    np.testing.assert_array_equal(mean, model.intercept_)
    variance = 1e4 + model.sigma_[0, 0] + query_function_variance(model, X_TEST, Y)
    np.testing.assert_allclose(std, model.std_calibration_ * np.sqrt(variance))


def test_kernel_none_recovers_the_relevant_features():
    X, y = sparse_linear_problem()
    model = RelevanceVectorRegressor(kernel=None).fit(X, y)
    np.testing.assert_array_equal(model.relevant_indices_, [2, 7])
    np.testing.assert_allclose(model.coef_, [3.0, -2.0], atol=0.05)
    assert model.relevance_vectors_ is None and model.X_fit_ is None
    assert model.alpha_.shape == (3,) and model.sigma_.shape == (3, 3)


@pytest.mark.parametrize("selection, most_noise_kept", [("evidence", None), ("bic", 3),
                                                        ("ric", 3), (8.0, 3)])
def test_selection_prices_keep_pure_noise_features_out(selection, most_noise_kept):
    # 300 features of pure noise beside three that carry weight: at the evidence optimum about
    # a third of the noise enters (each gains (r - 1 - ln r) / 2 nats, r chi-squared), a price
    # per feature keeps it to 1 %.
    rng = np.random.default_rng(7)
    X = rng.standard_normal((400, 303))
    y = X[:, :3] @ [1.0, -0.5, 0.3] + 0.5 * rng.standard_normal(400)
    model = RelevanceVectorRegressor(kernel=None, selection=selection).fit(X, y)
    assert set(model.relevant_indices_) >= {0, 1, 2}
    noise_kept = len(model.relevant_indices_) - 3
    if most_noise_kept is None:
        assert noise_kept > 30
    else:
        assert noise_kept <= most_noise_kept


def test_a_kernel_too_narrow_for_the_data_warns_that_the_fit_is_not_sparse():
    X, y = friedman_problem(300, seed=0)
    with pytest.warns(SparsityWarning, match=r"kept 29\d of its 300 .* noise standard deviation "
                      r".* kernel too narrow for the data \(gamma=1\)"):
        RelevanceVectorRegressor(gamma=1.0, calibration_folds=None).fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error", SparsityWarning)
        RelevanceVectorRegressor(calibration_folds=None).fit(X, y)


class PairCountingRbf:
    """The Gaussian kernel of one pair of rows, counting its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return np.exp(-GAMMA * np.sum((a - b) ** 2))


@pytest.mark.parametrize("kernel", ["precomputed", "callable"])
def test_other_forms_of_the_same_kernel_give_the_same_model(kernel):
    X_small, y_small = make_sinc_regression(40, noise=0.1, random_state=2)
    reference = RelevanceVectorRegressor(gamma=GAMMA).fit(X_small, y_small)
    if kernel == "precomputed":
        model = RelevanceVectorRegressor(kernel="precomputed")
        model.fit(rbf_kernel(X_small, gamma=GAMMA), y_small)
        mean, std = model.predict(rbf_kernel(X_TEST, X_small, gamma=GAMMA), return_std=True)
        assert model.relevance_vectors_ is None
    else:
        counting = PairCountingRbf()
        model = RelevanceVectorRegressor(kernel=counting).fit(X_small, y_small)
        counting.calls = 0
        model.predict(X_TEST)
        # The mean evaluates the kernel against the kept rows only; the std also against every
        # training row, and each query against itself.
        assert counting.calls == len(X_TEST) * len(model.relevant_indices_)
        counting.calls = 0
        mean, std = model.predict(X_TEST, return_std=True)
        assert counting.calls == len(X_TEST) * (len(model.relevant_indices_) + len(X_small) + 1)
        np.testing.assert_array_equal(model.relevance_vectors_, X_small[model.relevant_indices_])

    np.testing.assert_array_equal(model.relevant_indices_, reference.relevant_indices_)
    expected_mean, expected_std = reference.predict(X_TEST, return_std=True)
    np.testing.assert_allclose(mean, expected_mean, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(std, expected_std, rtol=1e-8)


def test_gamma_scale_is_resolved_from_the_training_inputs():
    model = RelevanceVectorRegressor(gamma="scale").fit(3.0 * X, Y)
    expected = 1.0 / (1 * (3.0 * X).var())
    assert model._gamma == pytest.approx(expected)
    reference = RelevanceVectorRegressor(gamma=expected).fit(3.0 * X, Y)
    np.testing.assert_allclose(model.predict(3.0 * X_TEST), reference.predict(3.0 * X_TEST))


def test_iteration_limit_warns_and_is_reported():
    with pytest.warns(ConvergenceWarning, match="max_iter=3"):
        model = RelevanceVectorRegressor(gamma=GAMMA, max_iter=3).fit(X, Y)
    assert not model.converged_
    assert model.n_iter_ == 3 == len(model.log_marginal_likelihood_trace_)

    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        model = RelevanceVectorRegressor(gamma=GAMMA).fit(X, Y)
    assert model.converged_
    assert model.n_iter_ == len(model.log_marginal_likelihood_trace_) < model.max_iter
