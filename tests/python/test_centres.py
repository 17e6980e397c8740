"""Kernel fits over candidate centres: the rows condensed in one pass give the fit of the rows
themselves, the calibration folds come from the same pass, a Dask array gives the in-memory
fit, and prediction reads the centres, not the training rows."""

import math
import pickle

import dask
import dask.array as da
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import minimize
from sklearn.datasets import load_digits, make_friedman1
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import _korvane_bindings as kb
from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor, _engine
import korvane._binary_passes
import korvane._centres
import korvane._condensed
from korvane._binary_passes import least_sure_rows, settled_posterior, weighted_gram
from korvane._condensed import condensed_problem, rounded_result, row_sums
from korvane._fit_steps import InMemorySteps
from korvane._posterior import Posterior
from korvane.dask._estimator_steps import DaskSteps

GAMMA = 0.2


def friedman(n_samples=400, seed=0):
    X, y = make_friedman1(n_samples, noise=1.0, random_state=seed)
    return (X - X.mean(0)) / X.std(0), y


@pytest.fixture(scope="module")
def data():
    X, y = friedman()
    centres = X[np.random.default_rng(0).choice(len(X), 60, replace=False)]
    weights = np.random.default_rng(1).integers(1, 4, len(X)).astype(float)
    return X, (y - y.mean()) / y.std(), centres, weights


@pytest.mark.parametrize("use_bias", [True, False])
@pytest.mark.parametrize("weighted", [False, True])
def test_condensed_rows_fit_as_the_rows_themselves(data, use_bias, weighted):
    X, y, centres, weights = data
    weights = weights if weighted else None
    basis = rbf_kernel(X, centres, gamma=GAMMA)
    fitter = kb.Korvane(likelihood=kb.Likelihood.Gaussian, iterations=1000, use_bias=use_bias)
    options = {"tol": 0.01, "bar_losing_actions": True}
    rows = _engine.inference(fitter, basis, y, sample_weight=weights, **options)
    total, _ = rounded_result(row_sums(X, y[:, None], weights, centres, "rbf", {"gamma": GAMMA},
                                       use_bias))
    columns, targets, condensed = condensed_problem(total)
    fit = _engine.inference(fitter, columns, targets, condensed_rows=condensed, **options)
    np.testing.assert_array_equal(fit["relevant_idx"], rows["relevant_idx"])
    np.testing.assert_allclose(fit["mean"], rows["mean"], rtol=1e-7)
    np.testing.assert_allclose(fit["covariance"], rows["covariance"], rtol=1e-6,
                               atol=1e-9 * np.abs(rows["covariance"]).max())
    np.testing.assert_allclose(fit["beta"], rows["beta"], rtol=1e-8)
    np.testing.assert_allclose(fit["log_marginal_likelihood_trace"],
                               rows["log_marginal_likelihood_trace"], rtol=1e-8)


def test_fold_sums_are_the_sums_of_the_folds_rows(data):
    X, y, centres, weights = data
    targets = np.column_stack([y, y**2])
    total, folds = rounded_result(row_sums(X, targets, weights, centres, "rbf",
                                           {"gamma": GAMMA}, True, n_folds=3))
    for fold, sums in enumerate(folds):
        rows = np.arange(fold, len(X), 3)
        phi = np.hstack([rbf_kernel(X[rows], centres, gamma=GAMMA), np.ones((len(rows), 1))])
        w = weights[rows]
        np.testing.assert_allclose(np.triu(sums.gram), np.triu(phi.T @ (w[:, None] * phi)),
                                   rtol=1e-12, atol=1e-10)
        np.testing.assert_allclose(sums.products, phi.T @ (w[:, None] * targets[rows]),
                                   rtol=1e-12, atol=1e-10)
        np.testing.assert_allclose(sums.target_squares, w @ targets[rows] ** 2, rtol=1e-12)
        assert sums.weight == pytest.approx(w.sum())
        nearest = np.argmax(phi[:, :-1], axis=1)
        np.testing.assert_allclose(sums.nearest_counts,
                                   np.bincount(nearest, weights=w, minlength=len(centres)))
    assert total.weight == pytest.approx(weights.sum())


def test_the_sums_do_not_depend_on_how_the_rows_are_split(data, monkeypatch):
    """Chunks of rows summed on their own and added in another order give the very sums of one
    pass, as a Dask array's chunks do on a cluster; weights spanning twelve orders of magnitude
    make plain sums in another order differ."""
    X, y, centres, _ = data
    weights = 10.0 ** np.random.default_rng(2).uniform(-6, 6, len(X))
    # Blocks of a few rows, so that 400 rows make many.
    monkeypatch.setattr(korvane._condensed, "_BLOCK_VALUES", 61 * 9)
    arguments = (y[:, None], weights, centres, "rbf", {"gamma": GAMMA}, True)
    expected = InMemorySteps().row_sums(X, *arguments, 3, None)
    with dask.config.set(scheduler="sync"):
        on_chunks = DaskSteps().row_sums(da.from_array(X, chunks=(37, 4)), *arguments, 3, None)
    for mine, theirs in zip([on_chunks[0], *on_chunks[1]], [expected[0], *expected[1]]):
        for name in mine._fields:
            np.testing.assert_array_equal(getattr(mine, name), getattr(theirs, name), name)
    products = weights[:, None] * np.column_stack([rbf_kernel(X, centres, gamma=GAMMA),
                                                   np.ones(len(X))])
    assert not np.array_equal(products.sum(axis=0), products[::-1].sum(axis=0))


def test_sums_from_another_process_add_as_those_made_here(data):
    """A cluster's workers send their chunks' sums pickled; unpickled, the arrays carry dtype
    objects of their own, and the sums still add to those of the chunks made here."""
    X, y, centres, weights = data
    halves = [row_sums(X[rows], y[rows, None], weights[rows], centres, "rbf", {"gamma": GAMMA},
                       True, n_folds=3, first_row=start, all_rows=len(X))
              for start, rows in ((0, slice(0, 201)), (201, slice(201, None)))]
    expected = rounded_result(korvane._condensed.combined(*halves))
    delivered = [pickle.loads(pickle.dumps(half, protocol=5)) for half in halves]
    assert delivered[1][0].high.gram.dtype is not np.dtype(np.float64)
    received = rounded_result(korvane._condensed.combined(*delivered))
    for mine, theirs in zip([received[0], *received[1]], [expected[0], *expected[1]]):
        np.testing.assert_array_equal(mine.gram, theirs.gram)


def test_compensated_addition_rounds_to_the_exact_sum():
    """Terms of sixteen orders of magnitude, added in two running sums that are then added to
    each other, give the correctly rounded sum (math.fsum's) above the diagonal, where plain
    addition does not; the lower triangles are left alone, and arrays that would be converted
    (and so not written) are refused."""
    size = 4
    terms = 10.0 ** np.random.default_rng(5).uniform(-8, 8, (200, size, size))
    halves = []
    for part in (terms[:120], terms[120:]):
        high, low = np.zeros((size, size), order="F"), np.full((size, size), 7.0, order="F")
        low[np.triu_indices(size)] = 0.0
        for term in part:
            _engine.add_upper_with_errors(high, low, np.asfortranarray(term))
        halves.append((high, low))
    (high, low), (other_high, other_low) = halves
    _engine.add_upper_with_errors(high, low, other_high, other_low)
    upper = np.triu_indices(size)
    exact = np.array([[math.fsum(terms[:, i, j]) for j in range(size)] for i in range(size)])
    np.testing.assert_array_equal((high + low)[upper], exact[upper])
    assert not np.array_equal(terms.sum(axis=0)[upper], exact[upper])
    lower = np.tril_indices(size, -1)
    assert np.all(high[lower] == 0.0) and np.all(low[lower] == 7.0)
    square = np.zeros((size, size), order="F")
    for refused in (np.zeros((size, size)), square.astype(np.float32),
                    np.zeros((size, size + 1), order="F")):
        with pytest.raises(ValueError, match="Fortran-ordered float64"):
            _engine.add_upper_with_errors(refused, square.copy(order="F"), square)
        with pytest.raises(ValueError, match="Fortran-ordered float64"):
            _engine.add_upper_with_errors(square.copy(order="F"), square.copy(order="F"),
                                          square, refused)


def test_a_fit_on_centres_is_the_fit_on_their_kernel_columns(data):
    X, _, centres, weights = data
    _, y = friedman()
    model = RelevanceVectorRegressor(gamma=GAMMA, candidates=centres, calibration_folds=None)
    model.fit(X, y, sample_weight=weights)
    features = RelevanceVectorRegressor(kernel=None, selection="evidence",
                                        calibration_folds=None)
    features.fit(rbf_kernel(X, centres, gamma=GAMMA), y, sample_weight=weights)
    np.testing.assert_array_equal(model.relevant_indices_, features.relevant_indices_)
    np.testing.assert_allclose(model.coef_, features.coef_, rtol=1e-6)
    assert model.intercept_ == pytest.approx(features.intercept_, rel=1e-6)
    np.testing.assert_array_equal(model.relevance_vectors_, centres[model.relevant_indices_])
    # Prediction's sums run over the centres, never over the training rows.
    assert model.X_fit_.shape == centres.shape
    queries = friedman(50, seed=1)[0]
    np.testing.assert_allclose(model.predict(queries),
                               features.predict(rbf_kernel(queries, centres, gamma=GAMMA)),
                               rtol=1e-6)


def test_the_calibration_from_fold_sums_is_that_of_refits_on_the_folds(data):
    X, _, centres, _ = data
    _, y = friedman()
    model = RelevanceVectorRegressor(gamma=GAMMA, candidates=centres, calibration_folds=4)
    model.fit(X, y)
    squared = []
    for fold in range(4):
        held_out = np.arange(fold, len(X), 4)
        left_in = np.setdiff1d(np.arange(len(X)), held_out)
        refit = RelevanceVectorRegressor(gamma=GAMMA, candidates=centres,
                                         calibration_folds=None).fit(X[left_in], y[left_in])
        mean, std = refit.predict(X[held_out], return_std=True)
        squared.append(((y[held_out] - mean) / std) ** 2)
    assert model.std_calibration_ == pytest.approx(np.sqrt(np.mean(np.concatenate(squared))),
                                                   rel=1e-6)


def test_centres_drawn_from_the_rows_are_kept_rows():
    X, y = friedman(300)
    model = RelevanceVectorRegressor(candidates=50, random_state=0, calibration_folds=None)
    model.fit(X, y)
    np.testing.assert_array_equal(model.relevance_vectors_, X[model.relevant_indices_])
    assert model.X_fit_.shape == (50, X.shape[1])
    again = RelevanceVectorRegressor(candidates=50, random_state=0, calibration_folds=None)
    np.testing.assert_array_equal(again.fit(X, y).relevant_indices_, model.relevant_indices_)
    labels = y > np.median(y)
    classifier = RelevanceVectorClassifier(candidates=50, random_state=0).fit(X, labels)
    assert classifier.X_fit_.shape == (50, X.shape[1])
    assert classifier.score(X, labels) > 0.8


def test_a_dask_fit_on_centres_is_the_in_memory_fit(client):
    X, y = friedman(300)
    centres = X[::10]
    settings = {"gamma": GAMMA, "candidates": centres, "calibration_folds": 3}
    memory = RelevanceVectorRegressor(**settings).fit(X, y)
    cluster = RelevanceVectorRegressor(**settings).fit(da.from_array(X, chunks=(70, 5)), y)
    np.testing.assert_array_equal(cluster.relevant_indices_, memory.relevant_indices_)
    np.testing.assert_allclose(cluster.coef_, memory.coef_, rtol=1e-8)
    assert cluster.std_calibration_ == pytest.approx(memory.std_calibration_, rel=1e-8)


@pytest.mark.parametrize("settings, message", [
    ({"kernel": None, "candidates": 10}, "Leave candidates='auto'"),
    ({"candidates": np.zeros((5, 3))}, "candidates has 3 features, but X has 10"),
])
def test_candidates_that_cannot_apply_are_refused(settings, message):
    X, y = friedman(50)
    with pytest.raises(ValueError, match=message):
        RelevanceVectorRegressor(**settings).fit(X, y)


def test_centres_too_many_for_memory_say_how_much_they_need(monkeypatch):
    X, y = friedman(50)
    # The sums over 2**21 centres take 32 TiB a copy: no machine has them.
    huge = np.lib.stride_tricks.as_strided(X[0], shape=(2**21, X.shape[1]),
                                           strides=(0, X.strides[1]))
    with pytest.raises(MemoryError, match=r"Holding the sums over the centres needs [\d.e+]+ "
                                          r"GiB \(\d+ x 2097153 x 2097153 doubles\).*Use fewer "
                                          r"centres"):
        RelevanceVectorRegressor(candidates=huge, calibration_folds=None).fit(X, y)
    # Sums that the system would grant but could not hold are refused before they are touched
    # (Linux would end the process): 300 centres' sums and their fold sums take 0.7 MiB a copy.
    X, y = friedman(1000)
    monkeypatch.setattr(korvane._centres, "available_memory", lambda: 2**24)
    with pytest.raises(MemoryError, match=r"sums over the centres of the 5 calibration folds "
                                          r"\(calibration_folds=None sums the rows once\) needs "
                                          r".* more than the 0\.0156 GiB of memory available"):
        RelevanceVectorRegressor(candidates=300, gamma=0.5).fit(X, y)
    monkeypatch.setattr(korvane._condensed, "most_blas_threads", lambda: 2)
    RelevanceVectorRegressor(candidates=300, gamma=0.5, calibration_folds=None).fit(X, y)
    # A classifier's sums of three problems, when it does not keep the kernel.
    monkeypatch.setattr(korvane._binary_passes, "KEPT_KERNEL_VALUES", 0)
    monkeypatch.setattr(korvane._centres, "available_memory", lambda: 2**21)
    with pytest.raises(MemoryError, match="sums over the centres of each problem"):
        RelevanceVectorClassifier(candidates=300, gamma=0.5).fit(X, np.arange(1000) % 3)


def test_a_verbose_fit_on_centres_reports_its_pass_over_the_rows(capsys):
    X, y = friedman(300)
    RelevanceVectorRegressor(candidates=30, random_state=0, calibration_folds=None,
                             verbose=True).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    passes = [line for line in lines if line.startswith("Rows ")]
    assert passes and passes[-1].startswith("Rows 300 of 300 (")
    assert passes[-1].endswith(" s left)")


@pytest.fixture(params=["kernel kept", "sums"])
def binary_passes(request, monkeypatch):
    """Binary passes that keep the kernel between the rows and the centres, or that condense
    the rows to sums at every pass."""
    if request.param == "sums":
        monkeypatch.setattr(korvane._binary_passes, "KEPT_KERNEL_VALUES", 0)
    return request.param


@pytest.mark.parametrize("drawn", [False, True], ids=["given centres", "drawn and moved"])
def test_a_binary_fit_on_centres_ends_at_the_posterior_mode_of_its_precisions(binary_passes,
                                                                               drawn):
    # Drawn centres move during the passes: the coefficients must stay with their centres.
    X, y = friedman(600)
    labels = (y > np.median(y)).astype(float)
    weights = np.random.default_rng(2).integers(1, 3, len(y)).astype(float)
    model = RelevanceVectorClassifier(gamma=GAMMA, candidates=60 if drawn else X[::10],
                                      random_state=0)
    model.fit(X, labels, sample_weight=weights)
    assert model.converged_[0] and model.score(X, labels) > 0.85
    design = np.hstack([rbf_kernel(X, model.relevance_vectors_, gamma=GAMMA),
                        np.ones((len(X), 1))])
    alpha = model.alpha_[0]

    def objective(w):
        predictor = design @ w
        return (np.sum(weights * (np.logaddexp(0, predictor) - labels * predictor))
                + 0.5 * alpha @ w**2)

    fitted = np.append(model.coef_[0], model.intercept_[0])
    searched = minimize(objective, np.zeros_like(fitted), method="L-BFGS-B",
                        options={"ftol": 1e-15, "gtol": 1e-10, "maxiter": 10000}).x
    np.testing.assert_allclose(fitted, searched, rtol=1e-4, atol=1e-4 * np.abs(searched).max())
    probability = 1 / (1 + np.exp(-design @ fitted))
    curvature = design.T @ (design * (weights * probability * (1 - probability))[:, None])
    np.testing.assert_allclose(model.sigma_[0], np.linalg.inv(curvature + np.diag(alpha)),
                               rtol=1e-6, atol=1e-9)


def test_a_posterior_mode_whose_precision_cannot_be_factorised_is_still_found():
    # Two equal columns whose weights the prior leaves free: the precision is singular, and the
    # search by products of it takes over from the factorising one.
    rng = np.random.default_rng(0)
    x = rng.standard_normal(50)
    design = np.column_stack([x, x, np.ones(50)])
    labels = (x + rng.standard_normal(50) > 0).astype(float)
    alpha = np.full(3, 1e-300)
    with pytest.raises(RuntimeError, match="chol"):
        _engine.posterior_mode(design, labels, alpha, np.zeros(3))

    def objective(w):
        predictor = design @ w
        return np.sum(np.logaddexp(0, predictor) - labels * predictor)

    mode, _ = korvane._binary_passes.logistic_mode(design, labels, np.ones(50), alpha, np.zeros(3))
    searched = minimize(objective, np.zeros(3), method="L-BFGS-B",
                        options={"ftol": 1e-15, "gtol": 1e-10}).x
    assert objective(mode) <= objective(searched) + 1e-9


def test_the_newton_search_factorises_the_precision_over_blocks_of_rows():
    # 12 000 rows of 200 columns are summed in three blocks, the last a part one.
    rng = np.random.default_rng(7)
    design = np.asfortranarray(rng.normal(size=(12_000, 200)) / 10)
    labels = (design @ rng.normal(size=200) + rng.normal(size=12_000) > 0).astype(float)
    row_weights = rng.integers(1, 3, 12_000).astype(float)
    alpha = rng.uniform(0.5, 2.0, 200)
    mode, factor = _engine.posterior_mode(design, labels, alpha, np.zeros(200),
                                          sample_weight=row_weights)
    probability = 1 / (1 + np.exp(-design @ mode))
    gradient = design.T @ (row_weights * (probability - labels)) + alpha * mode
    assert np.linalg.norm(gradient) < 1e-6
    curvature = np.einsum("ni,n,nj->ij", design, row_weights * probability * (1 - probability),
                          design)
    np.testing.assert_allclose(factor.T @ factor, curvature + np.diag(alpha), rtol=1e-10,
                               atol=1e-12 * np.abs(curvature).max())
    np.testing.assert_array_equal(np.tril(factor, -1), 0.0)


@pytest.mark.parametrize("drawn", [False, True], ids=["given centres", "drawn and moved"])
def test_a_binary_fit_keeping_its_kernel_is_the_fit_by_sums(monkeypatch, drawn):
    X, y = friedman(600)
    labels = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    weights = np.random.default_rng(5).integers(1, 3, len(y)).astype(float)

    def fitted():
        return RelevanceVectorClassifier(gamma=GAMMA, candidates=75 if drawn else X[::8],
                                         random_state=0).fit(X, labels, sample_weight=weights)

    kept = fitted()
    monkeypatch.setattr(korvane._binary_passes, "KEPT_KERNEL_VALUES", 0)
    by_sums = fitted()
    np.testing.assert_array_equal(kept.relevance_vectors_, by_sums.relevance_vectors_)
    np.testing.assert_allclose(kept.coef_, by_sums.coef_, rtol=1e-6,
                               atol=1e-9 * np.abs(kept.coef_).max())
    for problem in range(3):
        np.testing.assert_allclose(kept.log_marginal_likelihood_trace_[problem],
                                   by_sums.log_marginal_likelihood_trace_[problem], rtol=1e-8)
    np.testing.assert_allclose(kept.predict_proba(X), by_sums.predict_proba(X), rtol=1e-6)


@pytest.mark.parametrize("threaded", [False, True])
def test_the_curvature_in_blocks_of_rows_is_the_whole_product(threaded, monkeypatch):
    if threaded:
        monkeypatch.setattr(korvane._binary_passes, "THREADED_GRAM_PRODUCTS", 0)
    rng = np.random.default_rng(6)
    design, row_weights = rng.normal(size=(1001, 7)), rng.uniform(0.0, 0.25, 1001)
    expected = np.einsum("ni,n,nj->ij", design, row_weights, design)
    np.testing.assert_allclose(weighted_gram(design, row_weights), expected, rtol=1e-12)


def test_a_row_the_mode_gets_wrong_is_bounded_by_its_quadratic():
    """Each row's Gaussian stand-in, matched to its log-likelihood's value at the mode, has the
    log-likelihood's slope there and, for a row the mode gets wrong, lies below it everywhere:
    no move of the predictor promises the fit more than the row can give."""
    modes = np.array([-30.0, -12.0, -3.0, -0.4, 0.4, 3.0, 12.0, 30.0])
    for label in (0.0, 1.0):
        labels = np.full(len(modes), label)
        response, curvature = korvane._condensed.working_response(modes, labels)

        def log_likelihood(predictor):
            return label * predictor - np.logaddexp(0.0, predictor)

        def stand_in(predictor, at):
            return (log_likelihood(modes[at]) - 0.5 * curvature[at]
                    * ((response[at] - predictor)**2 - (response[at] - modes[at])**2))

        step = 1e-6
        slopes = (log_likelihood(modes + step) - log_likelihood(modes - step)) / (2 * step)
        np.testing.assert_allclose(curvature * (response - modes), slopes, rtol=1e-6, atol=1e-8)
        grid = np.linspace(-60.0, 60.0, 2401)
        for at in np.flatnonzero((label - 0.5) * modes < 0):
            assert np.all(stand_in(grid, at) <= log_likelihood(grid) + 1e-9)


def test_a_pass_does_not_chase_rows_its_mode_gets_wrong(monkeypatch):
    """Standardised digits, one class against the rest, on centres: with each row weighted by
    p (1 - p) alone, a pass's Gaussian fit ran to its iteration limit, pass after pass, adding
    functions for rows the mode was sure of and wrong."""
    X, y = load_digits(return_X_y=True)
    X, _, y, _ = train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)
    X = StandardScaler().fit_transform(X)
    iterations = []
    engine_fit = _engine.inference

    def counted(*args, **kwargs):
        result = engine_fit(*args, **kwargs)
        iterations.append(result["n_iter"])
        return result

    monkeypatch.setattr(_engine, "inference", counted)
    model = RelevanceVectorClassifier(random_state=1, max_iter=400).fit(X, y == 4)
    assert model.converged_[0] and max(iterations) < 400
    assert model.score(X, y == 4) > 0.95


def test_passes_end_when_they_settle_or_return_to_an_earlier_model():
    tolerance = 0.01

    def pass_model(kept, evidence):
        return Posterior(relevant=np.array(kept), weights=np.full(len(kept), evidence),
                         alpha=np.ones(len(kept)), sigma=np.eye(len(kept)), beta=np.nan,
                         n_iter=1, converged=False,
                         log_marginal_likelihood_trace=np.array([evidence]))

    def outcomes(passes):
        history = []
        return [settled_posterior(history, pass_model(*model), tolerance) for model in passes]

    # An evidence within the tolerance of the pass before's: settled, with the same functions
    # or with one swapped, whose swap changes the evidence no more than a re-estimation that
    # stops a fit; the latest pass's model is kept.
    for last in ([1, 4, 7], [1, 4, 8]):
        settled = outcomes([([1, 4], -12.0), ([1, 4, 7], -9.0), (last, -8.995)])
        assert [model.converged for model in settled] == [False, False, True]
        np.testing.assert_array_equal(settled[-1].relevant, last)
        assert settled[-1].log_marginal_likelihood_trace[-1] == -8.995
    # The same functions at another evidence do not settle.
    assert not outcomes([([1, 4], -12.0), ([1, 4], -11.0)])[-1].converged
    # Back to the model of two passes before: a cycle, ended at its best model, the middle one.
    cycle = outcomes([([1, 4], -12.0), ([1, 4, 7], -9.0), ([2, 4], -8.5), ([1, 4, 7], -9.004)])
    assert [model.converged for model in cycle] == [False, False, False, True]
    np.testing.assert_array_equal(cycle[-1].relevant, [2, 4])
    assert cycle[-1].weights[0] == -8.5 and cycle[-1].log_marginal_likelihood_trace[-1] == -8.5


def test_one_versus_rest_on_centres_shares_them():
    rng = np.random.default_rng(3)
    labels = rng.integers(3, size=900)
    X = np.array([[0.0, 0.0], [2.0, 1.0], [-1.0, 2.0]])[labels] + rng.normal(size=(900, 2))
    model = RelevanceVectorClassifier(candidates=90, random_state=0).fit(X, labels)
    assert model.X_fit_.shape == (90, 2)
    assert model.score(X, labels) > 0.8
    np.testing.assert_allclose(model.predict_proba(X).sum(axis=1), 1.0)


def test_a_binary_fit_on_centres_may_keep_its_intercept_alone():
    # A kernel so wide that its functions add nothing to the intercept: no pass keeps one, and
    # no centre moves (the intercept is as sure of every row).
    rng = np.random.default_rng(4)
    X = rng.normal(size=(400, 3))
    labels = rng.random(400) < 0.3  # independent of X
    model = RelevanceVectorClassifier(gamma=1e-3, candidates=40, random_state=0).fit(X, labels)
    assert len(model.relevant_indices_) == 0
    np.testing.assert_allclose(model.predict_proba(X[:5])[:, 1], labels.mean(), atol=0.01)


def test_the_centres_no_problem_keeps_move_to_the_rows_least_sure_of_and_raise_the_evidence(
        monkeypatch):
    X, y = friedman(600)
    labels = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    # Features in other units with per-feature coefficients to match, and rows of weight zero:
    # the moved centres are the caller's rows, numbered as the caller gave them.
    units = np.geomspace(0.01, 100, X.shape[1])
    weights = np.ones(len(y))
    weights[::7] = 0.0

    def fitted():
        return RelevanceVectorClassifier(gamma=GAMMA / units**2, candidates=40,
                                         random_state=0).fit(X * units, labels,
                                                             sample_weight=weights)

    moved = fitted()
    monkeypatch.setattr(korvane._binary_passes, "CENTRE_MOVES", 0)
    drawn = fitted()
    np.testing.assert_array_equal(moved.relevance_vectors_, (X * units)[moved.relevant_indices_])
    assert np.all(weights[moved.relevant_indices_] > 0)
    assert np.all(np.diff(moved.relevant_indices_) > 0)
    # Every problem's moved fit reaches a higher evidence than on the centres first drawn.
    for problem in range(3):
        assert (moved.log_marginal_likelihood_trace_[problem][-1]
                > drawn.log_marginal_likelihood_trace_[problem][-1] + 1.0)
    assert not set(moved.relevant_indices_) <= set(drawn.relevant_indices_)


@pytest.mark.parametrize("predictors, excluded, n_rows, expected", [
    ([[2.0], [-0.5], [0.1], [-3.0]], [], 2, [1, 2]),            # smallest |log-odds|
    ([[2.0, 0.0], [-0.5, 4.0], [0.1, -5.0], [3.0, 0.3]], [0], 2, [2, 3]),   # over problems
    ([[1.0], [1.0], [-1.0], [1.0]], [1], 2, [0, 2]),            # ties: the first rows
])
def test_the_rows_least_sure_of(predictors, excluded, n_rows, expected):
    np.testing.assert_array_equal(
        least_sure_rows(np.array(predictors), np.array(excluded, dtype=int), n_rows), expected)


@pytest.mark.parametrize("estimator", [RelevanceVectorRegressor, RelevanceVectorClassifier])
def test_sparse_inputs_draw_sparse_centres_and_fit_as_dense_ones(estimator):
    X, y = friedman(400)
    X[np.abs(X) < 0.8] = 0.0
    targets = y if estimator is RelevanceVectorRegressor else y > np.median(y)
    settings = {"candidates": 60, "random_state": 0}
    dense = estimator(**settings).fit(X, targets)
    compressed = estimator(**settings).fit(sp.csr_array(X), targets)
    assert sp.issparse(compressed.X_fit_)
    np.testing.assert_array_equal(compressed.relevant_indices_, dense.relevant_indices_)
    np.testing.assert_allclose(compressed.predict(sp.csr_array(X[:20])), dense.predict(X[:20]),
                               rtol=1e-6, atol=1e-6)
