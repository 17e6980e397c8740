"""The kernel width by the evidence or held-out log-loss: the search's walk and its guards on
known curves, the estimators' searches against fits at fixed widths, and one coefficient per
feature."""

import warnings

import numpy as np
import pytest
from scipy.optimize import approx_fprime
from scipy.special import expit
from scipy.stats import multivariate_normal
from sklearn.datasets import make_classification, make_friedman1
from sklearn.metrics import log_loss
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.model_selection import StratifiedKFold

from korvane import FeatureSpreadWarning, RelevanceVectorClassifier, RelevanceVectorRegressor
import korvane._feature_widths
from korvane._feature_widths import KeptModel, learn_feature_widths, log_evidence_and_gradient
from korvane._width_search import WidthSearch, best_grid_neighbour, best_width
from korvane.datasets import make_sinc_regression, make_two_class_mixture


def search_on(curve, start=1.0):
    """The search over a curve given in log2 gamma; the exponents it tried."""
    calls = []

    def log_evidence_at(gamma):
        exponent = float(np.log2(gamma / start))
        calls.append(exponent)
        return curve(exponent)

    search = best_width(log_evidence_at, start)
    return float(np.log2(search.gamma / start)), calls, search


@pytest.mark.parametrize("curve, expected, never_tried", [
    # A smooth peak between grid widths is found to the finest step.
    (lambda e: -(e - 1.25) ** 2, 1.25, ()),
    (lambda e: -(e + 2.75) ** 2, -2.75, (1.0,)),  # wider: narrower widths are never fitted
    # Evidence that keeps rising towards interpolation: the search stays clear of it.
    (lambda e: None if e >= 1 else e, 0.0, (0.5, 0.25)),
    # A flat curve (no width keeps a function) ends the walk at once, and keeps the start.
    (lambda e: 3.0, 0.0, (-2.0, 2.0)),
    # The start interpolates: only wider widths are walked.
    (lambda e: None if e > -1.5 else -abs(e + 3), -3.0, (1.0,)),
])
def test_walk_and_refinement(curve, expected, never_tried):
    chosen, calls, _ = search_on(curve)
    assert chosen == pytest.approx(expected)
    assert len(calls) == len(set(calls)), "a width was fitted twice"
    for exponent in never_tried:
        assert exponent not in calls


def test_nothing_admitted_keeps_the_start_and_records_every_try():
    chosen, calls, search = search_on(lambda e: None, start=0.3)
    assert chosen == 0.0 and search.gamma == 0.3
    assert max(calls) == 0.0 and len(calls) > 2  # only wider widths, looking for one admitted
    np.testing.assert_array_equal(search.tried_gamma, np.sort(0.3 * 2.0 ** np.array(calls)))
    assert np.isnan(search.tried_score).all()


def test_of_two_equal_gains_the_wider_width_is_taken():
    # Around the grid's best width 1, both neighbours at 0.5 and 1.5 gain the same.
    chosen, _, _ = search_on(lambda e: -round(abs(abs(e - 1.0) - 0.5), 9))
    assert chosen == pytest.approx(0.5)


def fixed_width_evidence(X, y, gamma):
    fit = RelevanceVectorRegressor(gamma=gamma, calibration_folds=None).fit(X, y)
    return fit.log_marginal_likelihood_trace_[-1]


@pytest.mark.parametrize("scores, expected", [
    ([3.0, 5.0, 4.0], 2.0),            # the narrower neighbour scores higher
    ([4.0, 5.0, 4.0], 0.5),            # equal: the wider
    ([3.0, 5.0, np.nan], 0.5),         # the narrower interpolated
    ([np.nan, 5.0, np.nan], None),
])
def test_best_grid_neighbour(scores, expected):
    search = WidthSearch(1.0, np.array([0.5, 1.0, 2.0]), np.array(scores))
    assert best_grid_neighbour(search) == expected
    assert best_grid_neighbour(WidthSearch(1.0, np.array([1.0]), np.array([5.0]))) is None


def test_per_feature_climbs_from_every_start_and_keeps_the_best_evidence(monkeypatch):
    # An evidence with two peaks in log gamma, 10 at log(0.1) and 50 at 0, which each climb
    # approaches by halving the distance to the nearer: the start of higher evidence (near the
    # lower peak) leads to the lower one.
    peaks = {np.log(0.1): 10.0, 0.0: 50.0}

    def nearest(log_gamma):
        return min(peaks, key=lambda peak: abs(peak - log_gamma))

    def fit_at(gamma):
        log_gamma = np.log(gamma[0])
        evidence = peaks[nearest(log_gamma)] - (log_gamma - nearest(log_gamma)) ** 2
        return KeptModel(centres=np.zeros((1, 1)), alpha=np.ones(2), beta=1.0,
                         log_evidence=evidence)

    monkeypatch.setattr(korvane._feature_widths, "climb",
                        lambda log_gamma, *rest: (log_gamma + nearest(log_gamma[0])) / 2)
    near_low_peak, far_from_high_peak = np.array([0.11]), np.array([np.exp(7.0)])
    assert fit_at(near_low_peak).log_evidence > fit_at(far_from_high_peak).log_evidence

    def learned(starts):
        return learn_feature_widths(fit_at, None, None, None, [(g, None) for g in starts],
                                    True, 1e-6)[0]

    assert learned([near_low_peak]) == pytest.approx(0.1, rel=1e-3)
    for starts in ([near_low_peak, far_from_high_peak], [far_from_high_peak, near_low_peak]):
        assert learned(starts) == pytest.approx(1.0, rel=0.05)


@pytest.mark.parametrize("evidences, seeded, fitted, best", [
    # Three refits in a row below the best end the rounds: the 30 is never reached.
    ([10.0, 20.0, 15.0, 18.0, 19.0, 30.0], False, 5, 1),
    # A new best starts the count again.
    ([10.0, 20.0, 15.0, 25.0, 24.0, 23.0, 22.0, 40.0], False, 7, 3),
    # A start fitted on other rows seeds the first climb, is not chosen, and does not count.
    ([None, 20.0, 15.0, 18.0, 19.0, 30.0], True, 4, 1),
])
def test_per_feature_rounds_end_when_refits_stop_raising_the_best(monkeypatch, evidences,
                                                                    seeded, fitted, best):
    # Round k fits at log gamma = k, and its refit scores evidences[k].
    fits = []

    def fit_at(gamma):
        round_ = int(round(np.log(gamma[0])))
        fits.append(round_)
        return KeptModel(centres=np.zeros((1, 1)), alpha=np.ones(2), beta=1.0,
                         log_evidence=evidences[round_])

    monkeypatch.setattr(korvane._feature_widths, "climb", lambda log_gamma, *rest: log_gamma + 1)
    seed = (KeptModel(centres=np.zeros((1, 1)), alpha=np.ones(2), beta=1.0,
                      log_evidence=-np.inf) if seeded else None)
    learned = learn_feature_widths(fit_at, None, None, None, [(np.ones(1), seed)], True, 1e-6)
    assert len(fits) == fitted
    assert np.log(learned[0]) == pytest.approx(best)


def test_regressor_chooses_the_best_evidence_among_neighbouring_widths():
    X, y = make_sinc_regression(100, noise=0.1, random_state=0)
    model = RelevanceVectorRegressor(gamma="evidence").fit(X, y)
    chosen = model.gamma_
    assert chosen != pytest.approx(1.0 / X.var())  # the "scale" width was not good enough
    # The final model is the fit at the chosen width, and its evidence is the best recorded.
    evidence = model.log_marginal_likelihood_trace_[-1]
    recorded = model.gamma_search_["log_marginal_likelihood"]
    assert evidence == pytest.approx(np.nanmax(recorded), rel=1e-9)
    np.testing.assert_allclose(model.gamma_search_["gamma"][np.nanargmax(recorded)], chosen)
    # Independent fits at the neighbouring widths of the finest step have no more evidence.
    for factor in (2.0**-0.25, 2.0**0.25):
        assert fixed_width_evidence(X, y, chosen * factor) <= evidence + 1e-9
    # The evidence-best width predicts the noise-free sinc far better than "scale".
    queries = np.linspace(-10, 10, 400)[:, None]
    truth = np.sinc(queries[:, 0] / np.pi)
    scale = RelevanceVectorRegressor(gamma="scale").fit(X, y)
    assert (np.sqrt(np.mean((model.predict(queries) - truth) ** 2))
            < 0.5 * np.sqrt(np.mean((scale.predict(queries) - truth) ** 2)))


def test_regressor_search_never_chooses_an_interpolating_width():
    # Few rows of pure noise on many features: narrow kernels interpolate.
    rng = np.random.default_rng(3)
    X, y = rng.normal(size=(60, 8)), rng.normal(size=60)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the chosen fit must not warn of interpolation
        model = RelevanceVectorRegressor(gamma="evidence").fit(X, y)
    assert len(model.relevant_indices_) <= 30


def test_a_search_fit_that_keeps_most_of_its_candidates_stops_there(monkeypatch):
    import korvane._fit_steps as fit_steps

    # Friedman1's one-width grid, on the features scaled to unit variance, interpolates at its
    # narrowest width.
    X, y = make_friedman1(300, noise=1.0, random_state=0)

    def search():
        ends, run = [], fit_steps.engine_inference

        def recording(settings, basis, targets, **options):
            result = run(settings, basis, targets, **options)
            ends.append((result["status"], len(result["relevant_idx"]) - 1, basis.shape[1]))
            return result

        with monkeypatch.context() as patch:
            patch.setattr(fit_steps, "engine_inference", recording)
            return RelevanceVectorRegressor().fit(X, y), ends

    stopping, ends = search()
    # The fit stopped on the first function past half its 300 candidates.
    assert (2, 151, 300) in ends
    monkeypatch.setattr(RelevanceVectorRegressor, "_probes_stop_once_interpolating", False)
    waiting, waited_ends = search()
    assert all(status == 0 for status, _, _ in waited_ends)
    assert max(kept for _, kept, _ in waited_ends) > 151  # it went on adding
    # Both searches declare that width's fit to interpolate, and choose alike.
    np.testing.assert_array_equal(stopping.gamma_search_["log_marginal_likelihood"],
                                  waiting.gamma_search_["log_marginal_likelihood"])
    for name in ("gamma_", "coef_", "alpha_", "std_calibration_"):
        np.testing.assert_array_equal(getattr(stopping, name), getattr(waiting, name),
                                      err_msg=name)


def laplace_log_evidence(model, X, y):
    """The Laplace approximation of a binary fit's log marginal likelihood at its mode,
    computed from the fitted kept functions (the 2 pi terms of prior and Gaussian cancel)."""
    design = np.column_stack([rbf_kernel(X, model.relevance_vectors_, gamma=model.gamma_),
                              np.ones(len(X))])
    weights = np.append(model.coef_[0], model.intercept_[0])
    alpha = model.alpha_[0]
    p = expit(design @ weights)
    t = (y == model.classes_[1]).astype(float)
    log_likelihood = np.sum(t * np.log(p) + (1 - t) * np.log1p(-p))
    hessian = design.T @ (design * (p * (1 - p))[:, None]) + np.diag(alpha)
    return (log_likelihood - weights @ (alpha * weights) / 2 + np.sum(np.log(alpha)) / 2
            - np.linalg.slogdet(hessian)[1] / 2)


def test_classifier_search_uses_the_laplace_evidence():
    X, y = make_two_class_mixture(200, random_state=2)
    model = RelevanceVectorClassifier(gamma="evidence").fit(X, y)
    recorded = model.gamma_search_["log_marginal_likelihood"]
    assert model.gamma_ == pytest.approx(model.gamma_search_["gamma"][np.nanargmax(recorded)])
    assert np.nanmax(recorded) == pytest.approx(laplace_log_evidence(model, X, y), rel=1e-6)
    # Every width tried is recorded with the Laplace evidence of its own fit.
    for gamma, value in zip(model.gamma_search_["gamma"][:2], recorded[:2]):
        fit = RelevanceVectorClassifier(gamma=gamma).fit(X, y)
        assert value == pytest.approx(laplace_log_evidence(fit, X, y), rel=1e-6)


def held_out_log_loss(gamma, X, y, folds, sample_weight=None):
    """The log-loss of every row predicted by the fit on the other folds' rows, by
    scikit-learn's log_loss over the pooled held-out predictions."""
    proba = np.empty((len(y), len(np.unique(y))))
    weights = np.ones(len(y)) if sample_weight is None else sample_weight
    for training, held_out in folds:
        fit = RelevanceVectorClassifier(gamma=gamma).fit(X[training], y[training],
                                                         sample_weight=weights[training])
        proba[held_out] = fit.predict_proba(X[held_out])
    return log_loss(y, proba, sample_weight=weights)


@pytest.mark.parametrize("n_classes, weighted", [(2, False), (3, True)])
def test_classifier_log_loss_search_chooses_the_best_held_out_width(n_classes, weighted):
    X, y = make_classification(150, n_features=4, n_informative=3, n_redundant=0,
                               n_classes=n_classes, n_clusters_per_class=1, random_state=5)
    sample_weight = np.random.default_rng(1).uniform(0.5, 2.0, len(y)) if weighted else None
    model = RelevanceVectorClassifier(gamma="log_loss", random_state=7).fit(
        X, y, sample_weight=sample_weight)
    tried, recorded = model.gamma_search_["gamma"], model.gamma_search_["log_loss"]
    assert model.gamma_ == pytest.approx(tried[np.argmin(recorded)])
    # The folds are StratifiedKFold's, shuffled by the estimator's random_state; the recorded
    # log-loss at the chosen width and at its finest neighbours is scikit-learn's.
    folds = list(StratifiedKFold(3, shuffle=True, random_state=np.random.RandomState(7))
                 .split(X, y))
    for index in {np.argmin(recorded), 0, len(tried) - 1}:
        assert recorded[index] == pytest.approx(
            held_out_log_loss(tried[index], X, y, folds, sample_weight), rel=1e-9)
    for factor in (2.0**-0.25, 2.0**0.25):
        assert held_out_log_loss(model.gamma_ * factor, X, y, folds, sample_weight) >= (
            np.min(recorded) - 1e-12)
    # The final model is the fit at the chosen width on every row.
    fixed = RelevanceVectorClassifier(gamma=model.gamma_).fit(X, y, sample_weight=sample_weight)
    np.testing.assert_allclose(model.predict_proba(X), fixed.predict_proba(X), rtol=1e-9)


def test_classifier_log_loss_search_with_too_few_rows_of_a_class_keeps_the_start():
    X, y = make_two_class_mixture(40, random_state=0)
    y[0], y[1:] = 2, np.where(y[1:] == 2, 1, y[1:])  # a third class of a single row
    model = RelevanceVectorClassifier(gamma="log_loss").fit(X, y)
    assert model.gamma_ == pytest.approx(1.0 / (2 * X.var()))
    y[1] = 2  # two rows: two folds
    assert len(RelevanceVectorClassifier(gamma="log_loss").fit(X, y).gamma_search_["gamma"]) > 1


def test_evidence_and_its_gradient_in_the_feature_coefficients():
    rng = np.random.default_rng(0)
    X, targets = rng.normal(size=(40, 3)), rng.normal(size=40)
    centres, alpha, beta = X[:5], rng.uniform(0.2, 2.0, 6), 3.0
    log_gamma = np.log([0.3, 0.05, 1.2])
    # The value: the Gaussian density of the targets under the model's covariance.
    design = np.column_stack([rbf_kernel(X * np.sqrt(np.exp(log_gamma)),
                                         centres * np.sqrt(np.exp(log_gamma)), gamma=1.0),
                              np.ones(40)])
    covariance = np.eye(40) / beta + design @ np.diag(1 / alpha) @ design.T
    density = multivariate_normal(np.zeros(40), covariance).logpdf(targets)
    value, _ = log_evidence_and_gradient(log_gamma, X, targets, np.ones(40), centres, alpha,
                                         beta, fit_intercept=True)
    assert value - 20 * np.log(2 * np.pi) == pytest.approx(density, rel=1e-10)
    # The gradient, with weighted rows, against finite differences.
    weights = rng.uniform(0.5, 2.0, 40)

    def value_at(point):
        return log_evidence_and_gradient(point, X, targets, weights, centres, alpha, beta,
                                         fit_intercept=True)[0]

    _, gradient = log_evidence_and_gradient(log_gamma, X, targets, weights, centres, alpha,
                                            beta, fit_intercept=True)
    np.testing.assert_allclose(gradient, approx_fprime(log_gamma, value_at, 1e-7), rtol=1e-5)


def friedman1_rmse(model, X_test, truth, scales=1.0):
    return np.sqrt(np.mean((model.predict(X_test * scales) - truth) ** 2))


def test_per_feature_coefficients_find_the_relevant_inputs_in_any_units():
    X, y = make_friedman1(300, noise=1.0, random_state=0)
    X_test, truth = make_friedman1(1000, noise=0.0, random_state=1)
    model = RelevanceVectorRegressor().fit(X, y)  # "per-feature" is the default
    # Inputs 5 to 9 do not enter friedman1: their coefficients all but vanish.
    assert model.gamma_.shape == (10,)
    assert np.max(model.gamma_[5:]) < 0.02 * np.min(model.gamma_[:2])
    one_width = RelevanceVectorRegressor(gamma="evidence").fit(X, y)
    per_feature_rmse = friedman1_rmse(model, X_test, truth)
    assert per_feature_rmse < 0.6 * friedman1_rmse(one_width, X_test, truth)
    # Features in units a thousandfold apart, moved, and targets in other units: one width
    # fails, per-feature coefficients learn the same model.
    scales = np.array([1.0, 1e3, 1e-3, 1.0, 30.0, 1.0, 1e3, 1.0, 1e-2, 1.0])
    offsets = 5.0 * scales * np.arange(10)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FeatureSpreadWarning)
        rescaled = RelevanceVectorRegressor().fit(X * scales + offsets, 1e4 * y - 3e5)
        rescaled_one_width = RelevanceVectorRegressor(gamma="evidence").fit(X * scales, y)
    np.testing.assert_allclose(rescaled.gamma_ * scales**2, model.gamma_, rtol=1e-12)
    np.testing.assert_array_equal(rescaled.relevant_indices_, model.relevant_indices_)
    np.testing.assert_allclose((rescaled.predict(X_test * scales + offsets) + 3e5) / 1e4,
                               model.predict(X_test), rtol=1e-5)
    assert friedman1_rmse(rescaled_one_width, X_test, truth, scales) > 2 * per_feature_rmse


def test_given_coefficients_per_feature_are_the_kernel_of_the_rescaled_inputs():
    X, y = make_friedman1(200, noise=1.0, random_state=2)
    gamma = np.array([0.5, 0.4, 0.2, 0.05, 0.05, 1e-4, 1e-4, 1e-4, 1e-4, 1e-4])
    per_feature = RelevanceVectorRegressor(gamma=gamma).fit(X, y)
    rescaled = RelevanceVectorRegressor(gamma=1.0).fit(X * np.sqrt(gamma), y)
    queries = np.random.default_rng(3).uniform(size=(50, 10))
    np.testing.assert_array_equal(per_feature.relevant_indices_, rescaled.relevant_indices_)
    for mine, theirs in zip(per_feature.predict(queries, return_std=True),
                            rescaled.predict(queries * np.sqrt(gamma), return_std=True)):
        np.testing.assert_allclose(mine, theirs, rtol=1e-9)
    np.testing.assert_array_equal(per_feature.relevance_vectors_, X[per_feature.relevant_indices_])
    # The classifier's kernel reads them the same way, on centres too (beyond 1000 rows).
    labels = y > np.median(y)
    X_many = np.random.default_rng(4).uniform(size=(1200, 10))
    labels_many = X_many[:, 0] + X_many[:, 1] > 1
    for inputs, targets in ((X, labels), (X_many, labels_many)):
        classifier = RelevanceVectorClassifier(gamma=gamma, random_state=0).fit(inputs, targets)
        on_rescaled = RelevanceVectorClassifier(gamma=1.0, random_state=0).fit(
            inputs * np.sqrt(gamma), targets)
        np.testing.assert_allclose(classifier.predict_proba(queries),
                                   on_rescaled.predict_proba(queries * np.sqrt(gamma)),
                                   rtol=1e-9)
    with pytest.raises(ValueError, match="10 positive finite numbers"):
        RelevanceVectorRegressor(gamma=gamma[:3]).fit(X, y)
    with pytest.raises(ValueError, match="needs kernel='rbf'"):
        RelevanceVectorRegressor(kernel="laplacian", gamma=gamma).fit(X, y)


def informative_classification(seed=0):
    """Two classes told apart by the first three of eight features, the other five noise; 300
    training rows and 300 held out."""
    X, y = make_classification(600, n_features=8, n_informative=3, n_redundant=0,
                               n_clusters_per_class=1, shuffle=False, random_state=seed)
    order = np.random.default_rng(seed).permutation(len(y))
    X, y = X[order], y[order]
    return X[:300], y[:300], X[300:], y[300:]


def test_classifier_per_feature_coefficients_drop_noise_features_in_any_units():
    X, y, X_test, y_test = informative_classification()
    model = RelevanceVectorClassifier(gamma="per-feature").fit(X, y)
    unit_coefficients = model.gamma_ * X.var(axis=0)
    # The "scale" width shared among the features, nearly all of it by the informative ones.
    assert np.sum(unit_coefficients) == pytest.approx(1.0, rel=1e-12)
    assert np.sum(unit_coefficients[:3]) > 0.95
    scale = RelevanceVectorClassifier().fit(X, y)
    assert log_loss(y_test, model.predict_proba(X_test)) < 0.8 * log_loss(
        y_test, scale.predict_proba(X_test))
    # Features in units a thousandfold apart, and moved: the same coefficients and model.
    scales = np.array([1e3, 1.0, 1e-3, 30.0, 1.0, 1e3, 1.0, 1e-2])
    offsets = 5.0 * scales * np.arange(8)
    rescaled = RelevanceVectorClassifier(gamma="per-feature").fit(X * scales + offsets, y)
    np.testing.assert_allclose(rescaled.gamma_ * scales**2, model.gamma_, rtol=1e-12)
    np.testing.assert_array_equal(rescaled.relevant_indices_, model.relevant_indices_)
    np.testing.assert_allclose(rescaled.predict_proba(X_test * scales + offsets),
                               model.predict_proba(X_test), rtol=1e-6)
    # Another kernel keeps the one width of "scale".
    laplacian = RelevanceVectorClassifier(kernel="laplacian", gamma="per-feature").fit(X, y)
    assert laplacian.gamma_ == pytest.approx(1.0 / (8 * X.var()))


def test_classifier_per_feature_keeps_a_feature_that_tells_any_one_class_apart():
    rng = np.random.default_rng(0)
    y = np.repeat([0, 1, 2], 60)
    X = rng.normal(size=(180, 6))
    X[y == 0, 0] += 3.0  # feature 0 tells class 0 from the others, feature 1 class 1
    X[y == 1, 1] += 3.0
    unit_coefficients = (RelevanceVectorClassifier(gamma="per-feature").fit(X, y).gamma_
                         * X.var(axis=0))
    assert min(unit_coefficients[:2]) > 3 * max(unit_coefficients[2:])


def test_a_refit_that_searches_no_width_keeps_no_record_of_an_earlier_search():
    X, y = make_sinc_regression(60, noise=0.1, random_state=0)
    model = RelevanceVectorRegressor(gamma="evidence", calibration_folds=None).fit(X, y)
    assert len(model.gamma_search_["gamma"]) > 1
    assert not hasattr(model.set_params(gamma="scale").fit(X, y), "gamma_search_")


def test_classifier_per_feature_regressions_draw_their_rows_by_its_random_state():
    # Beyond 1000 rows the regressions to the class indicators draw the rows of their one-width
    # grid: the classifier's random_state must decide them, and so the coefficients.
    X, y = make_classification(1200, n_features=3, n_informative=2, n_redundant=0,
                               random_state=0)

    def coefficients(seed):
        return RelevanceVectorClassifier(gamma="per-feature", candidates=100,
                                         random_state=seed).fit(X, y).gamma_

    first = coefficients(0)
    np.random.random(10)  # where the global generator stands must not matter
    np.testing.assert_array_equal(coefficients(0), first)
