"""The regressor in any target units: the fit of c * y + d is the fit of y scaled by c and
moved by d, for scales from 1e-140 to 1e140, and targets whose spread no double could square
are refused; and targets without spread, which make a model of their constant."""

import warnings

import numpy as np
import pytest
from sklearn.datasets import load_diabetes
from sklearn.preprocessing import StandardScaler

from korvane import RelevanceVectorRegressor
from korvane.datasets import make_sinc_regression


def diabetes_split():
    X, y = load_diabetes(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    order = np.random.default_rng(0).permutation(len(y))
    fit, test = order[:309], order[309:]
    return X[fit], y[fit], X[test]


X_FIT, Y_FIT, X_TEST = diabetes_split()

# (c, d): tiny and huge scales, a negative one, and offsets far beyond the targets' spread.
TRANSFORMS = [(1e-140, 0.0), (1e-12, 0.0), (1e-6, 0.0), (1e3, 0.0), (1e6, 0.0), (1e9, 0.0),
              (1e12, 0.0), (1e140, 0.0), (-1.0, 0.0), (-2.5e-7, 3.0e-1), (1.0, 1.0e6),
              (-4.0e3, 7.0e9)]


def fitted(estimator, c, d):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no convergence or sparsity warning at any scale
        return estimator.fit(X_FIT, c * Y_FIT + d)


@pytest.fixture(scope="module", params=["rbf", None], ids=["rbf", "features"])
def reference(request):
    estimator = RelevanceVectorRegressor(request.param, calibration_folds=None)
    return request.param, fitted(estimator, 1.0, 0.0)


@pytest.mark.parametrize("c, d", TRANSFORMS)
def test_scaled_and_moved_targets_give_the_scaled_and_moved_model(reference, c, d):
    kernel, ref = reference
    model = fitted(RelevanceVectorRegressor(kernel, calibration_folds=None), c, d)

    np.testing.assert_array_equal(model.relevant_indices_, ref.relevant_indices_)
    assert model.n_iter_ == ref.n_iter_
    ref_mean, ref_std = ref.predict(X_TEST, return_std=True)
    mean, std = model.predict(X_TEST, return_std=True)
    # c * y + d holds y only to about eps * |d / c|, which the fit may amplify a little.
    slack = 1e-9 * np.std(Y_FIT) + 1e-12 * abs(d / c)
    np.testing.assert_allclose((mean - d) / c, ref_mean, rtol=0, atol=slack)
    np.testing.assert_allclose(std / abs(c), ref_std, rtol=1e-7)
    np.testing.assert_allclose(model.coef_ / c, ref.coef_, rtol=1e-7, atol=slack)
    assert (model.intercept_ - d) / c == pytest.approx(ref.intercept_, abs=slack)
    assert model.beta_ * c**2 == pytest.approx(ref.beta_, rel=1e-7)
    np.testing.assert_allclose(model.sigma_ / c**2, ref.sigma_, rtol=1e-6,
                               atol=1e-9 * np.max(np.abs(ref.sigma_)))
    # The prior precisions of the kept functions; the intercept's is practically flat.
    np.testing.assert_allclose(model.alpha_[:-1] * c**2, ref.alpha_[:-1], rtol=1e-6)
    # A density over the targets stretched by |c|.
    np.testing.assert_allclose(model.log_marginal_likelihood_trace_
                               + len(Y_FIT) * np.log(abs(c)),
                               ref.log_marginal_likelihood_trace_, rtol=1e-9,
                               atol=1e-6)


@pytest.mark.parametrize("c", [1e-200, 1e200])
@pytest.mark.parametrize("kernel", ["rbf", None])
def test_targets_whose_spread_no_double_could_square_are_refused(kernel, c):
    # Their model's covariance, in squared target units, would overflow or underflow.
    with pytest.raises(ValueError, match=r"targets' spread, .* lies outside 1e-150 to 1e\+150"):
        RelevanceVectorRegressor(kernel).fit(X_FIT, c * Y_FIT)


def test_without_an_intercept_only_the_scale_is_free():
    ref = RelevanceVectorRegressor(kernel=None, fit_intercept=False,
                                   calibration_folds=None).fit(X_FIT, Y_FIT - Y_FIT.mean())
    for c in (1e-9, -1e9):
        model = RelevanceVectorRegressor(kernel=None, fit_intercept=False,
                                         calibration_folds=None).fit(X_FIT,
                                                                     c * (Y_FIT - Y_FIT.mean()))
        np.testing.assert_array_equal(model.relevant_indices_, ref.relevant_indices_)
        np.testing.assert_allclose(model.predict(X_TEST) / c, ref.predict(X_TEST), rtol=1e-7)
        assert model.intercept_ == 0.0


def test_error_bars_and_their_calibration_scale_with_the_targets():
    X, y = make_sinc_regression(60, noise=0.1, random_state=3)
    queries = np.linspace(-12, 12, 9)[:, None]
    ref = RelevanceVectorRegressor(gamma=0.125).fit(X, y)
    model = RelevanceVectorRegressor(gamma=0.125).fit(X, -1e8 * y + 5e9)
    assert model.std_calibration_ == pytest.approx(ref.std_calibration_, rel=1e-7)
    _, ref_std = ref.predict(queries, return_std=True)
    _, std = model.predict(queries, return_std=True)
    np.testing.assert_allclose(std, 1e8 * ref_std, rtol=1e-7)


N_ROWS = 30
X_SMALL = np.random.default_rng(5).normal(size=(N_ROWS, 2))
QUERIES = np.array([[0.0, 0.0], [3.0, -2.0], [40.0, 40.0]])


@pytest.mark.parametrize("kernel", ["rbf", None, "precomputed"])
@pytest.mark.parametrize("value", [0.0, 3.0, -2.5e11])
def test_targets_without_spread_make_a_model_of_their_constant(kernel, value):
    X, queries = X_SMALL, QUERIES
    if kernel == "precomputed":
        X, queries = X_SMALL @ X_SMALL.T, QUERIES @ X_SMALL.T
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = RelevanceVectorRegressor(kernel).fit(X, np.full(N_ROWS, value))
    assert model.relevant_indices_.size == 0 and model.coef_.shape == (0,)
    assert model.intercept_ == value
    mean, std = model.predict(queries, return_std=True)
    np.testing.assert_array_equal(mean, value)
    np.testing.assert_array_equal(std, 0.0)
    assert model.n_iter_ == 0 and model.converged_


def test_all_zero_targets_without_an_intercept_predict_zero():
    model = RelevanceVectorRegressor(fit_intercept=False).fit(X_SMALL, np.zeros(N_ROWS))
    mean, std = model.predict(QUERIES, return_std=True)
    np.testing.assert_array_equal(mean, 0.0)
    np.testing.assert_array_equal(std, 0.0)
    assert model.alpha_.shape == (0,) and model.sigma_.shape == (0, 0)


def test_a_fold_without_spread_does_not_sink_the_calibration():
    # Zero everywhere but one row: the folds that hold that row out see targets all zero.
    y = np.zeros(N_ROWS)
    y[7] = 1.0
    model = RelevanceVectorRegressor().fit(X_SMALL, y)
    assert np.isfinite(model.std_calibration_) and model.std_calibration_ > 0
    mean, std = model.predict(X_SMALL, return_std=True)
    assert np.all(np.isfinite(mean)) and np.all(std > 0)


def test_equal_targets_without_an_intercept_are_refused():
    with pytest.raises(ValueError, match=r"targets are all 3, and with fit_intercept=False"):
        RelevanceVectorRegressor(fit_intercept=False).fit(X_SMALL, np.full(N_ROWS, 3.0))


def test_without_an_intercept_targets_no_candidate_explains_make_a_model_of_noise():
    # Every candidate is orthogonal to the targets: the fit cannot start from any of them.
    X = np.tile([[1.0], [-1.0]], (16, 1))
    y = np.tile([1.0, 1.0, -1.0, -1.0], 8) * 1e6
    model = RelevanceVectorRegressor(kernel=None, fit_intercept=False).fit(X, y)
    assert model.relevant_indices_.size == 0
    mean, std = model.predict(X[:2], return_std=True)
    np.testing.assert_array_equal(mean, 0.0)
    assert model.beta_ == pytest.approx(1e-12)
    np.testing.assert_allclose(std, model.std_calibration_ * 1e6)


def test_a_fixed_noise_stays_with_targets_without_spread():
    model = RelevanceVectorRegressor(fixed_noise=True, noise_std=0.5).fit(X_SMALL,
                                                                          np.full(N_ROWS, 2.0))
    mean, std = model.predict(QUERIES, return_std=True)
    np.testing.assert_array_equal(mean, 2.0)
    # The noise, and the uncertainty of a flat-prior mean of N_ROWS observations under it.
    np.testing.assert_allclose(std, np.sqrt(0.25 + 0.25 / N_ROWS), rtol=1e-12)
