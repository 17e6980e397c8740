"""The settings that only the package's private entry takes: a stopping tolerance, an addition
threshold, a limit on the functions held, the bar on binary actions that lost evidence and the
posterior-mode search of binary fits, the rows condensed to sums, and a start from a model. At
their defaults a fit is the public module's, number for number."""

import numpy as np
import pytest
from scipy.special import expit
from sklearn.datasets import load_digits
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.preprocessing import StandardScaler

import _korvane_bindings as kb
from korvane import _engine
from korvane.datasets import make_sinc_regression, make_two_class_mixture


def collinear_pair():
    """Two columns at a cosine of 0.998 that both carry weight, with the noise known: each
    re-estimation of one moves the other's optimum a little, and with every gain counted the
    fit creeps along that ridge for hundreds of iterations."""
    rng = np.random.default_rng(2770)
    n = 30
    x, z = rng.standard_normal(n), rng.standard_normal(n)
    cosine = rng.choice([0.99, 0.995, 0.998])
    partner = cosine * x / np.linalg.norm(x) + np.sqrt(1 - cosine**2) * z / np.linalg.norm(z)
    basis = np.column_stack([x, partner * np.linalg.norm(x)])
    noise = rng.uniform(0.05, 0.5)
    targets = basis @ rng.uniform(0.1, 1, 2) + noise * rng.standard_normal(n)
    return basis, targets, noise


def digit_against_the_rest(seed):
    """A one-vs-rest problem on a random subset of the standardised digits, as the classifier
    builds it."""
    X, labels = load_digits(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    rng = np.random.default_rng(seed)
    rows = rng.choice(len(labels), int(rng.integers(60, 200)), replace=False)
    X, targets = X[rows], (labels[rows] == rng.integers(10)).astype(float)
    return rbf_kernel(X, gamma=1 / (X.shape[1] * X.var())), targets


def sinc_problem():
    X, y = make_sinc_regression(100, noise=0.1, random_state=1)
    return rbf_kernel(X, gamma=0.125), y


def mixture_problem():
    x, labels = make_two_class_mixture(120, random_state=3)
    return rbf_kernel(x, gamma=5.0), labels


@pytest.mark.parametrize("problem, settings", [
    (sinc_problem, {}),
    (sinc_problem, {"use_bias": True, "prioritize_addition": True}),
    (mixture_problem, {"likelihood": kb.Bernoulli, "use_bias": True}),
])
def test_default_settings_fit_as_the_public_module(problem, settings):
    basis, targets = problem()
    public = kb.Korvane(**settings).inference(basis, targets)
    # The public module fits a C-ordered basis's column-major copy; the private entry reads one
    # through its rows instead, summing in another order, and is handed the copy.
    private = _engine.inference(kb.Korvane(**settings), np.asfortranarray(basis), targets)
    assert private.keys() == public.keys() | {"column_scales"}
    for key in public:
        np.testing.assert_array_equal(private[key], public[key], err_msg=key)
    # The norms of the kept columns, the bias column of ones last.
    with_bias = np.column_stack([basis, np.ones(len(targets))])
    np.testing.assert_allclose(private["column_scales"],
                               np.linalg.norm(with_bias[:, public["relevant_idx"]], axis=0),
                               rtol=1e-14)


def test_an_addition_threshold_keeps_pure_noise_out():
    # Noise columns only: at the evidence optimum about a third of them enter, each with a gain
    # (r - 1 - ln r) / 2 of a chi-squared r; the risk inflation price ln(C) admits none.
    rng = np.random.default_rng(0)
    basis, targets = rng.standard_normal((400, 300)), rng.standard_normal(400)
    settings = {"use_bias": True, "iterations": 5000}
    evidence = _engine.inference(kb.Korvane(**settings), basis, targets, tol=0.1)
    priced = _engine.inference(kb.Korvane(**settings), basis, targets, tol=0.1,
                               addition_threshold=np.log(300))
    assert len(evidence["relevant_idx"]) - 1 > 30
    assert len(priced["relevant_idx"]) - 1 <= 3  # at most 1 % of the noise, and the bias
    assert priced["relevant_idx"][-1] == 300 and priced["status"] == 0


def test_a_limit_on_the_functions_held_stops_the_fit_on_its_path():
    # Noise columns again: the fit at the evidence optimum keeps dozens.
    rng = np.random.default_rng(0)
    basis, targets = rng.standard_normal((400, 300)), rng.standard_normal(400)
    settings = {"use_bias": True, "iterations": 5000}
    free = _engine.inference(kb.Korvane(**settings), basis, targets, tol=0.1)
    held = len(free["relevant_idx"]) - 1
    stopped = _engine.inference(kb.Korvane(**settings), basis, targets, tol=0.1, most_kept=10)
    # One action an iteration: the first iteration to leave 11 functions ends the fit, which
    # has run the free fit's first iterations exactly.
    assert stopped["status"] == 2 and len(stopped["relevant_idx"]) - 1 == 11
    trace = stopped["log_marginal_likelihood_trace"]
    np.testing.assert_array_equal(trace, free["log_marginal_likelihood_trace"][:len(trace)])
    unreached = _engine.inference(kb.Korvane(**settings), basis, targets, tol=0.1,
                                  most_kept=held)
    for key in free:
        np.testing.assert_array_equal(unreached[key], free[key], err_msg=key)


def test_an_addition_threshold_still_admits_what_carries_weight():
    rng = np.random.default_rng(1)
    basis = rng.standard_normal((300, 100))
    targets = 2.0 * basis[:, 3] - 1.5 * basis[:, 40] + 0.3 * rng.standard_normal(300)
    fit = _engine.inference(kb.Korvane(use_bias=True), basis, targets,
                            addition_threshold=np.log(100))
    assert list(fit["relevant_idx"]) == [3, 40, 100]


def test_the_tolerance_ends_a_zigzag_between_collinear_functions():
    basis, targets, noise = collinear_pair()
    settings = {"iterations": 20000, "fixed_noise": True, "noise_std": noise}
    creeping = _engine.inference(kb.Korvane(**settings), basis, targets)
    tolerant = _engine.inference(kb.Korvane(**settings), basis, targets, tol=1e-3)
    assert creeping["n_iter"] > 300
    assert tolerant["n_iter"] < 10 and tolerant["status"] == 0
    # What the zigzag still gained is below the tolerance per step, and small in all.
    gained = creeping["log_marginal_likelihood_trace"][-1] - \
        tolerant["log_marginal_likelihood_trace"][-1]
    assert 0 <= gained < 0.05


def test_the_tolerance_does_not_hold_back_additions():
    # A wide kernel needs additions that gain little alone and much together: they are made.
    X, y = make_sinc_regression(100, noise=0.1, random_state=0)
    basis = rbf_kernel(X, gamma=1 / X.var())
    settings = {"use_bias": True}
    exact = _engine.inference(kb.Korvane(**settings), basis, y)
    tolerant = _engine.inference(kb.Korvane(**settings), basis, y, tol=0.5)
    np.testing.assert_array_equal(tolerant["relevant_idx"], exact["relevant_idx"])


@pytest.mark.parametrize("seed", [14, 5, 224],
                         ids=["a deletion lost", "an addition lost", "a re-estimation lost"])
def test_a_binary_action_that_lost_evidence_is_not_repeated(seed):
    # The recomputed Laplace evidence contradicts the closed-form prediction of one action, and
    # without the bar the fit undoes it and does it again until the iteration limit.
    basis, targets = digit_against_the_rest(seed)
    settings = {"likelihood": kb.Bernoulli, "use_bias": True, "iterations": 200}
    cycling = _engine.inference(kb.Korvane(**settings), basis, targets, tol=0.1)
    barred = _engine.inference(kb.Korvane(**settings), basis, targets, tol=0.1,
                               bar_losing_actions=True)
    assert cycling["status"] == 1
    changes = np.diff(cycling["log_marginal_likelihood_trace"][-21:])
    np.testing.assert_allclose(changes[::2], -changes[1::2], rtol=1e-3)  # there and back
    assert barred["status"] == 0 and barred["n_iter"] < 20
    # The barred fit ends on the better side of the oscillation, or beyond it.
    assert barred["log_marginal_likelihood_trace"][-1] >= \
        cycling["log_marginal_likelihood_trace"][-2:].max() - 1e-6


@pytest.mark.parametrize("name, value, message", [
    ("tol", -1.0, "tol must be a finite number >= 0"),
    ("tol", np.nan, "tol must be a finite number >= 0"),
    ("addition_threshold", np.inf, "addition_threshold must be a finite number >= 0"),
    ("mode_search", "bfgs", "mode_search must be 'lbfgs' or 'newton' \\(got 'bfgs'\\)"),
    ("most_kept", -1, "most_kept must not be negative \\(got -1\\)"),
])
def test_unusable_settings_are_refused(name, value, message):
    basis, targets = sinc_problem()
    with pytest.raises(ValueError, match=message):
        _engine.inference(kb.Korvane(), basis, targets, **{name: value})


BINARY = {"likelihood": kb.Bernoulli, "use_bias": True}


def mode_gradient_norm(basis, targets, fit):
    """The gradient norm of the penalised logistic objective at a binary fit's reported mean, on
    the unit-norm columns it was found on."""
    columns = np.column_stack([basis, np.ones(len(targets))])[:, fit["relevant_idx"]]
    scales = np.linalg.norm(columns, axis=0)
    phi, mode, alpha = columns / scales, fit["mean"] * scales, fit["alpha"] * scales**2
    return np.linalg.norm(phi.T @ (expit(phi @ mode) - targets) + alpha * mode)


@pytest.mark.parametrize("problem, options", [
    (mixture_problem, {}),
    (lambda: digit_against_the_rest(3), {}),
    (lambda: digit_against_the_rest(8), {"tol": 0.1, "bar_losing_actions": True}),
    (lambda: digit_against_the_rest(14), {"tol": 0.1, "bar_losing_actions": True}),
])
def test_the_newton_search_reaches_the_fit_of_the_quasi_newton_search(problem, options):
    basis, targets = problem()
    quasi_newton = _engine.inference(kb.Korvane(**BINARY), basis, targets, **options)
    newton = _engine.inference(kb.Korvane(**BINARY), basis, targets, mode_search="newton",
                               **options)
    assert newton["n_iter"] == quasi_newton["n_iter"] > 2
    np.testing.assert_array_equal(newton["relevant_idx"], quasi_newton["relevant_idx"])
    # Both end where the gradient norm is below 1e-6 (up to this recomputation's rounding).
    assert mode_gradient_norm(basis, targets, newton) < 1.01e-6
    assert mode_gradient_norm(basis, targets, quasi_newton) < 1.01e-6
    # On these nearly separable problems the precision's smallest eigenvalue is about 1e-4, so
    # that gradient leaves the modes up to about 1e-3 apart (the remaining Newton step), and the
    # log-determinant of the precision, which moves with the mode to first order, as much.
    for key in ("mean", "covariance"):
        scale = np.abs(quasi_newton[key]).max()
        np.testing.assert_allclose(newton[key], quasi_newton[key], rtol=0, atol=2e-3 * scale,
                                   err_msg=key)
    np.testing.assert_allclose(newton["log_marginal_likelihood_trace"],
                               quasi_newton["log_marginal_likelihood_trace"], rtol=1e-3)


def test_a_regression_has_no_mode_to_search():
    basis, targets = sinc_problem()
    default = _engine.inference(kb.Korvane(), basis, targets)
    newton = _engine.inference(kb.Korvane(), basis, targets, mode_search="newton")
    for key in default:
        np.testing.assert_array_equal(newton[key], default[key], err_msg=key)


def test_the_settings_of_one_fit_stay_with_it():
    # The estimator passed in lends its settings to the fit; its public fits are unchanged after.
    basis, targets = digit_against_the_rest(8)
    estimator = kb.Korvane(**BINARY)
    _engine.inference(estimator, basis, targets, tol=5.0, addition_threshold=3.0,
                      bar_losing_actions=True, mode_search="newton")
    after = estimator.inference(basis, targets)
    fresh = kb.Korvane(**BINARY).inference(basis, targets)
    for key in fresh:
        np.testing.assert_array_equal(after[key], fresh[key], err_msg=key)


def sinc_fit(**options):
    X, y = make_sinc_regression(100, noise=0.1, random_state=0)
    basis = 3.0 * rbf_kernel(X, gamma=0.125)  # columns of norm far from 1
    fitter = kb.Korvane(likelihood=kb.Likelihood.Gaussian, iterations=1000, use_bias=True)
    return basis, y, fitter, _engine.inference(fitter, basis, y, **options)


def test_a_fit_started_from_its_own_model_stays_there():
    basis, y, fitter, fit = sinc_fit()
    # The prior precisions of the weights on the caller's columns, as a fit reports its own.
    warm = {"relevant_idx": fit["relevant_idx"], "beta": fit["beta"],
            "alpha": fit["alpha"] * fit["column_scales"] ** 4}
    again = _engine.inference(fitter, basis, y, warm_start=warm)
    assert again["n_iter"] <= 2
    np.testing.assert_array_equal(again["relevant_idx"], fit["relevant_idx"])
    np.testing.assert_allclose(again["mean"], fit["mean"], rtol=1e-6)
    np.testing.assert_allclose(again["beta"], fit["beta"], rtol=1e-6)


@pytest.mark.parametrize("change, message", [
    ({"relevant_idx": np.array([3, 3, 100])}, "distinct columns"),
    ({"relevant_idx": np.array([3, 5, 7])}, "must hold the bias column"),
    ({"alpha": np.array([1.0, 0.0, 1.0])}, "finite and positive"),
    ({"alpha": np.array([1.0])}, "one precision for each"),
])
def test_unusable_warm_starts_are_refused(change, message):
    basis, y, fitter, _ = sinc_fit()
    warm = {"relevant_idx": np.array([3, 5, 100]), "alpha": np.ones(3), "beta": 1.0, **change}
    with pytest.raises(ValueError, match=message):
        _engine.inference(fitter, basis, y, warm_start=warm)
