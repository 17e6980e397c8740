"""The kernel width by the evidence: the search's walk and its guards on known curves, and the
estimators' searches against fits at fixed widths."""

import warnings

import numpy as np
import pytest
from scipy.special import expit
from sklearn.metrics.pairwise import rbf_kernel

from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor
from korvane._width_search import evidence_best_width
from korvane.datasets import make_sinc_regression, make_two_class_mixture


def search_on(curve, start=1.0):
    """The search over a curve given in log2 gamma; the exponents it tried."""
    calls = []

    def log_evidence_at(gamma):
        exponent = float(np.log2(gamma / start))
        calls.append(exponent)
        return curve(exponent)

    search = evidence_best_width(log_evidence_at, start)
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
    assert np.isnan(search.tried_log_marginal_likelihood).all()


def test_of_two_equal_gains_the_wider_width_is_taken():
    # Around the grid's best width 1, both neighbours at 0.5 and 1.5 gain the same.
    chosen, _, _ = search_on(lambda e: -round(abs(abs(e - 1.0) - 0.5), 9))
    assert chosen == pytest.approx(0.5)


def fixed_width_evidence(model, X, y, gamma):
    fit = RelevanceVectorRegressor(gamma=gamma, calibration_folds=None).fit(X, y)
    return fit.log_marginal_likelihood_trace_[-1]


def test_regressor_chooses_the_best_evidence_among_neighbouring_widths():
    x, y = make_sinc_regression(100, noise=0.1, seed=0)
    X = x[:, None]
    model = RelevanceVectorRegressor().fit(X, y)
    chosen = model.gamma_
    assert chosen != pytest.approx(1.0 / X.var())  # the "scale" width was not good enough
    # The final model is the fit at the chosen width, and its evidence is the best recorded.
    evidence = model.log_marginal_likelihood_trace_[-1]
    recorded = model.gamma_search_["log_marginal_likelihood"]
    assert evidence == pytest.approx(np.nanmax(recorded), rel=1e-9)
    np.testing.assert_allclose(model.gamma_search_["gamma"][np.nanargmax(recorded)], chosen)
    # Independent fits at the neighbouring widths of the finest step have no more evidence.
    for factor in (2.0**-0.25, 2.0**0.25):
        assert fixed_width_evidence(model, X, y, chosen * factor) <= evidence + 1e-9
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
        model = RelevanceVectorRegressor().fit(X, y)
    assert len(model.relevant_indices_) <= 30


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
    X, y = make_two_class_mixture(200, seed=2)
    model = RelevanceVectorClassifier(gamma="evidence").fit(X, y)
    recorded = model.gamma_search_["log_marginal_likelihood"]
    assert model.gamma_ == pytest.approx(model.gamma_search_["gamma"][np.nanargmax(recorded)])
    assert np.nanmax(recorded) == pytest.approx(laplace_log_evidence(model, X, y), rel=1e-6)
    # Every width tried is recorded with the Laplace evidence of its own fit.
    for gamma, value in zip(model.gamma_search_["gamma"][:2], recorded[:2]):
        fit = RelevanceVectorClassifier(gamma=gamma).fit(X, y)
        assert value == pytest.approx(laplace_log_evidence(fit, X, y), rel=1e-6)
