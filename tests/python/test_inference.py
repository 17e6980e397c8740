"""Korvane.inference from Python: argument conversion, the result dictionary, failures, progress
output, and the quality of a realistic regression fit."""

import re
import warnings

import numpy as np
import pytest
from sklearn.linear_model import ARDRegression
from sklearn.metrics.pairwise import rbf_kernel

import _korvane_bindings as kb
from korvane.datasets import make_sinc_regression, sinc

RESULT_KEYS = ["mean", "covariance", "relevant_idx", "alpha", "beta", "n_iter", "status",
               "log_marginal_likelihood_trace"]
RESULT_ARRAYS = ["mean", "covariance", "relevant_idx", "alpha", "log_marginal_likelihood_trace"]
MACHINE_EPSILON = 2.220446049250313e-16

SINC_WIDTH = 2.0
SINC_X, SINC_Y = make_sinc_regression(100, noise=0.1, random_state=0)
SINC_GAMMA = 1 / (2 * SINC_WIDTH**2)
SINC_BASIS = rbf_kernel(SINC_X, SINC_X, gamma=SINC_GAMMA)


def integer_regression(seed=1, n=40, c=10):
    """An integer-valued design and targets, so that every dtype and layout holds them exactly."""
    rng = np.random.default_rng(seed)
    basis = rng.integers(0, 4, size=(n, c))
    targets = basis[:, [1, 4, 7]] @ np.array([3, -2, 5]) + rng.integers(-1, 2, size=n)
    return basis, targets


def binary_classification(seed=3, n=80):
    """Two overlapping classes on a line, with an RBF basis centred on the inputs."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-3.0, 3.0, n)
    labels = (x + rng.normal(0.0, 0.5, n) > 0).astype(float)
    return rbf_kernel(x[:, None], x[:, None], gamma=0.5), labels


def assert_same_results(actual, expected):
    assert list(actual) == list(expected)
    for key in RESULT_KEYS:
        np.testing.assert_array_equal(actual[key], expected[key], err_msg=key)


def starting_column(basis, targets):
    """The column a Gaussian fit without bias starts from: the largest |normalised column . t|."""
    return int(np.argmax(np.abs((basis / np.linalg.norm(basis, axis=0)).T @ targets)))


# --- The result dictionary --------------------------------------------------------------------

@pytest.fixture(scope="module")
def sinc_fit():
    return kb.Korvane().inference(SINC_BASIS, SINC_Y)


def test_result_keys_types_and_shapes(sinc_fit):
    assert list(sinc_fit) == RESULT_KEYS
    m = sinc_fit["mean"].shape[0]
    assert m >= 1
    for key, dtype, shape in [("mean", np.float64, (m,)), ("covariance", np.float64, (m, m)),
                              ("relevant_idx", np.int64, (m,)), ("alpha", np.float64, (m,)),
                              ("log_marginal_likelihood_trace", np.float64, (sinc_fit["n_iter"],))]:
        assert type(sinc_fit[key]) is np.ndarray, key
        assert sinc_fit[key].dtype == dtype, key
        assert sinc_fit[key].shape == shape, key
    assert type(sinc_fit["beta"]) is float and sinc_fit["beta"] > 0
    assert type(sinc_fit["n_iter"]) is int and type(sinc_fit["status"]) is int
    assert sinc_fit["status"] == 0


def test_covariance_is_column_major(sinc_fit):
    covariance = sinc_fit["covariance"]
    m = covariance.shape[0]
    assert covariance.flags.f_contiguous
    assert covariance.strides == (8, 8 * m)
    np.testing.assert_allclose(covariance, covariance.T, rtol=1e-12, atol=0)
    assert np.all(np.linalg.eigvalsh(covariance) > 0)


def test_result_arrays_are_fresh_writable_copies():
    basis, targets = SINC_BASIS.copy(), SINC_Y.copy()
    fit = kb.Korvane().inference(basis, targets)
    arrays = [fit[key] for key in RESULT_ARRAYS]
    for key, array in zip(RESULT_ARRAYS, arrays):
        assert array.flags.writeable and array.flags.owndata and array.base is None, key
        assert not np.shares_memory(array, basis) and not np.shares_memory(array, targets), key
    for i, first in enumerate(arrays):
        for second in arrays[i + 1:]:
            assert not np.shares_memory(first, second)
    np.testing.assert_array_equal(basis, SINC_BASIS)  # the inputs are left alone
    np.testing.assert_array_equal(targets, SINC_Y)


def test_relevant_indices_ascending_and_in_range(sinc_fit):
    idx = sinc_fit["relevant_idx"]
    assert np.all(np.diff(idx) > 0)
    assert idx[0] >= 0 and idx[-1] < SINC_BASIS.shape[1]


@pytest.mark.parametrize("use_bias", [False, True])
@pytest.mark.parametrize("noise_std", [None, 0.1])
def test_results_are_the_posterior_of_the_kept_columns(use_bias, noise_std):
    """mean, covariance, alpha and beta, rows in relevant_idx order, form the Gaussian posterior
    of the kept columns (a mixed-up order or scaling breaks this)."""
    fit = kb.Korvane(use_bias=use_bias, fixed_noise=noise_std is not None,
                     noise_std=noise_std).inference(SINC_BASIS, SINC_Y)
    candidates = np.column_stack([SINC_BASIS, np.ones(len(SINC_Y))]) if use_bias else SINC_BASIS
    phi = candidates[:, fit["relevant_idx"]]
    beta = fit["beta"]
    if noise_std is not None:
        assert beta == 1.0 / noise_std**2
    # alpha is reported as the unit-norm column's precision divided by the squared column norm c^2;
    # the prior precision of a weight of the caller's column is that precision times c^2.
    prior_precision = fit["alpha"] * np.linalg.norm(phi, axis=0) ** 4
    covariance = np.linalg.inv(beta * phi.T @ phi + np.diag(prior_precision))
    # With free noise the last re-estimate of beta may have moved by up to 1e-6 in log terms
    # without a recomputation of the posterior.
    np.testing.assert_allclose(fit["covariance"], covariance, rtol=1e-5, atol=1e-12)
    np.testing.assert_allclose(fit["mean"], beta * covariance @ phi.T @ SINC_Y, rtol=1e-5)


def test_results_follow_column_scaling():
    """Rescaling a column rescales its weight, variance and prior precision, nothing else."""
    scales = np.linspace(0.5, 20.0, SINC_BASIS.shape[1])
    plain = kb.Korvane().inference(SINC_BASIS, SINC_Y)
    scaled = kb.Korvane().inference(SINC_BASIS * scales, SINC_Y)
    np.testing.assert_array_equal(scaled["relevant_idx"], plain["relevant_idx"])
    c = scales[plain["relevant_idx"]]
    np.testing.assert_allclose(scaled["mean"] * c, plain["mean"], rtol=1e-7)
    np.testing.assert_allclose(scaled["alpha"] * c**2, plain["alpha"], rtol=1e-7)
    np.testing.assert_allclose(scaled["covariance"] * np.outer(c, c), plain["covariance"],
                               rtol=1e-7)


# --- Argument conversion and its failures -----------------------------------------------------

GOOD_BASIS = np.arange(12.0).reshape(4, 3) ** 0.5
GOOD_TARGETS = np.array([1.0, 0.5, -0.5, 2.0])


@pytest.mark.parametrize(
    "basis, targets, message",
    [
        (GOOD_BASIS[:, 0], GOOD_TARGETS, "basis must be 2D"),
        (GOOD_BASIS[None], GOOD_TARGETS, "basis must be 2D"),
        (np.array(1.0), GOOD_TARGETS, "basis must be 2D"),
        (np.array([["a", "b"], ["c", "d"]]), GOOD_TARGETS, "basis must be convertible to float64"),
        (np.array([[1.0, "x"], [2.0, 3.0]], dtype=object), GOOD_TARGETS,
         "basis must be convertible to float64"),
        (np.array([[[1.0, object()]]], dtype=object), GOOD_TARGETS,
         "basis must be convertible to float64"),  # conversion is checked before the shape
        (GOOD_BASIS[:, 0], np.array(["x"] * 4), "basis must be 2D"),  # basis before targets
        (np.array([["a"]]), GOOD_TARGETS[:, None], "basis must be convertible to float64"),
        (GOOD_BASIS, GOOD_TARGETS[:, None], "targets must be 1D"),
        (GOOD_BASIS, np.array(2.0), "targets must be 1D"),
        (GOOD_BASIS, np.matrix(GOOD_TARGETS), "targets must be 1D"),
        (GOOD_BASIS, np.array(["one", "two", "three", "four"]),
         "targets must be convertible to float64"),
        (GOOD_BASIS, np.array([1.0, 2.0, object(), 4.0], dtype=object),
         "targets must be convertible to float64"),
    ],
)
def test_argument_checks(basis, targets, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        kb.Korvane().inference(basis, targets)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((GOOD_BASIS.tolist(), GOOD_TARGETS), {}),
        ((GOOD_BASIS, GOOD_TARGETS.tolist()), {}),
        ((GOOD_BASIS, tuple(GOOD_TARGETS)), {}),
        ((), {"basis": GOOD_BASIS, "targets": GOOD_TARGETS}),
        ((GOOD_BASIS,), {"targets": GOOD_TARGETS}),
        ((GOOD_BASIS,), {}),
        ((GOOD_BASIS, GOOD_TARGETS, GOOD_TARGETS), {}),
    ],
)
def test_non_arrays_and_keywords_are_refused(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        kb.Korvane().inference(*args, **kwargs)


@pytest.mark.parametrize("likelihood", [kb.Gaussian, kb.Bernoulli])
def test_targets_of_wrong_length_fail_in_the_engine(likelihood):
    # A binary fit never forms basis' targets, but refuses them in the same words.
    with pytest.raises(RuntimeError, match="^matrix multiplication: incompatible matrix "
                                           "dimensions: 3x4 and 3x1$"):
        kb.Korvane(likelihood=likelihood).inference(GOOD_BASIS, np.clip(GOOD_TARGETS, 0, 1)[:3])


INTEGER_BASIS, INTEGER_TARGETS = integer_regression()


@pytest.mark.parametrize(
    "convert_basis, convert_targets",
    [
        pytest.param(lambda b: np.asfortranarray(b[:, [4]]), None, id="F-ordered single column"),
        pytest.param(np.asfortranarray, None, id="F-ordered basis"),
        pytest.param(lambda b: np.repeat(b, 2, axis=1)[:, ::2], lambda t: np.repeat(t, 3)[::3],
                     id="strided slices"),
        pytest.param(lambda b: b[::-1, ::-1][::-1, ::-1], lambda t: t[::-1][::-1],
                     id="negative-stride views"),
        pytest.param(lambda b: b.astype(np.int64), lambda t: t.astype(np.int32), id="integers"),
        pytest.param(lambda b: b.astype(np.float32), None, id="float32"),
        pytest.param(lambda b: b > 1, None, id="booleans"),
        pytest.param(lambda b: b.astype(np.uint8).T.copy().T, None, id="F-ordered bytes"),
        pytest.param(np.matrix, None, id="matrix subclass",
                     marks=pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")),
        pytest.param(lambda b: b.astype(str), lambda t: t.astype(str), id="numeric strings"),
        pytest.param(lambda b: b.astype(object), None, id="object array of numbers"),
        pytest.param(lambda b: b + 1j, None, id="complex, imaginary part dropped",
                     marks=pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")),
    ],
)
def test_layouts_and_dtypes_give_the_result_of_a_float_copy(convert_basis, convert_targets):
    basis = convert_basis(INTEGER_BASIS)
    targets = convert_targets(INTEGER_TARGETS) if convert_targets else INTEGER_TARGETS
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # casting complex values warns
        float_basis = np.array(np.asarray(basis).astype(np.float64), order="C")
    float_targets = np.array(np.asarray(targets).astype(np.float64), order="C")
    expected = kb.Korvane().inference(float_basis, float_targets)
    assert_same_results(kb.Korvane().inference(basis, targets), expected)


# --- Settings and failures of a fit ------------------------------------------------------------

@pytest.mark.parametrize(
    "settings, message",
    [
        ({"fixed_noise": True}, "Error: noise_std must be set when fixed_noise is true"),
        ({"noise_std": 0.0}, "Error: noise_std must be positive"),
        ({"noise_std": -1.0}, "Error: noise_std must be positive"),
        ({"fixed_noise": True, "noise_std": -0.5}, "Error: noise_std must be positive"),
    ],
)
def test_unusable_noise_settings(settings, message):
    estimator = kb.Korvane(**settings)  # accepted at construction, refused when a fit starts
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        estimator.inference(SINC_BASIS, SINC_Y)


def test_no_relevant_basis_function_at_initialization():
    # Every column is orthogonal to the targets, so the best one has Q0^2 = 0 < S0.
    basis = np.array([[1.0, 1.0], [1.0, 1.0], [1.0, -1.0], [1.0, -1.0]])
    targets = np.array([1.0, -1.0, 1.0, -1.0])
    with pytest.raises(RuntimeError, match="^Error: no relevant basis function at initialization$"):
        kb.Korvane().inference(basis, targets)


@pytest.mark.parametrize("iterations, n_iter, trace_length", [(0, 1, 0), (1, 2, 1), (5, 6, 5)])
def test_iteration_limit(iterations, n_iter, trace_length):
    full = kb.Korvane().inference(SINC_BASIS, SINC_Y)
    assert full["n_iter"] > iterations + 1  # the limit cuts the fit short
    fit = kb.Korvane(iterations=iterations).inference(SINC_BASIS, SINC_Y)
    assert (fit["n_iter"], fit["status"]) == (n_iter, 1)
    # The limit changes nothing before it: the trace is a prefix of the unlimited one.
    np.testing.assert_array_equal(fit["log_marginal_likelihood_trace"],
                                  full["log_marginal_likelihood_trace"][:trace_length])


def test_no_iteration_returns_the_starting_model():
    fit = kb.Korvane(iterations=0).inference(SINC_BASIS, SINC_Y)
    np.testing.assert_array_equal(fit["relevant_idx"], [starting_column(SINC_BASIS, SINC_Y)])
    assert fit["mean"].shape == (1,) and fit["covariance"].shape == (1, 1)


def test_bias_column_is_index_c_and_keeps_its_starting_precision():
    n, c = SINC_BASIS.shape
    start = kb.Korvane(use_bias=True, iterations=0).inference(SINC_BASIS, SINC_Y)
    np.testing.assert_array_equal(start["relevant_idx"], [c])
    fit = kb.Korvane(use_bias=True).inference(SINC_BASIS, SINC_Y)
    assert fit["relevant_idx"][-1] == c and len(fit["relevant_idx"]) > 1
    # Machine epsilon in the working units (the ones column scaled to unit norm by sqrt(N)).
    for result in (start, fit):
        assert result["alpha"][-1] == pytest.approx(MACHINE_EPSILON / n, rel=1e-12)


def test_two_fits_on_one_estimator_are_independent():
    other_y = make_sinc_regression(100, noise=0.3, random_state=7)[1]
    estimator = kb.Korvane()
    first = estimator.inference(SINC_BASIS, SINC_Y)
    first_snapshot = {key: np.copy(value) for key, value in first.items()}
    second = estimator.inference(SINC_BASIS, other_y)
    assert_same_results(first, first_snapshot)
    assert_same_results(second, kb.Korvane().inference(SINC_BASIS, other_y))
    second_snapshot = {key: np.copy(value) for key, value in second.items()}
    for key in RESULT_ARRAYS:
        first[key][...] = -1
    assert_same_results(second, second_snapshot)


# --- A realistic regression --------------------------------------------------------------------

def test_sinc_fit_is_sparse_and_as_accurate_as_ard():
    fit = kb.Korvane().inference(SINC_BASIS, SINC_Y)
    grid = np.linspace(-10.0, 10.0, 1001)
    kept = SINC_X[fit["relevant_idx"]]
    prediction = rbf_kernel(grid[:, None], kept, gamma=SINC_GAMMA) @ fit["mean"]
    rmse = np.sqrt(np.mean((prediction - sinc(grid)) ** 2))

    # Both on the same basis and without an intercept column.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # ARD's convergence chatter is not under test
        ard = ARDRegression(fit_intercept=False).fit(SINC_BASIS, SINC_Y)
    ard_prediction = rbf_kernel(grid[:, None], SINC_X, gamma=SINC_GAMMA) @ ard.coef_
    ard_rmse = np.sqrt(np.mean((ard_prediction - sinc(grid)) ** 2))

    assert fit["status"] == 0
    assert len(fit["relevant_idx"]) < 10
    assert rmse <= ard_rmse
    assert rmse < 0.5 * 0.1  # well inside the noise level
    assert fit["beta"] ** -0.5 == pytest.approx(0.1, rel=0.3)


# --- Progress output ---------------------------------------------------------------------------

GAUSSIAN_PROGRESS = "Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, s=%.3f, act=%d on %llu (%g)"
BERNOULLI_PROGRESS = "Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, act=%d on %llu (%g)"
STOPPING = "Stopping at iteration %d (max delta log marginal = %g)"
LIMIT_REACHED = "Reached maximum iterations (%d)"
SUMMARY = "Action summary: Added %d, Deleted %d, Re-estimated %d"
DEFERRALS = "Alignment deferrals: %d"
UPDATES = "Total of %d log likelihood updates"
INTERIM_LINES = ["Noise update (termination deferred)", "Alignment reinstatement of %llu",
                 "WARNING: decrease in log likelihood! (%.6f)"]

_CONVERSION = re.compile(r"%([\d.]*)(ll)?([dufg])")
_NUMBER = r" *([-+]?(?:\d+\.?\d*(?:e[-+]?\d+)?|inf|nan))"


def parse_printed(c_format, line):
    """The values of a line printed with a C format, or None when the line is not exactly such a
    line. The line is read loosely and printed again with the same format, so field widths and
    precisions are checked to the character."""
    literals = _CONVERSION.split(c_format)[::4]
    kinds = [m.group(3) for m in _CONVERSION.finditer(c_format)]
    pattern = "".join(re.escape(text) + (_NUMBER if i < len(kinds) else "")
                      for i, text in enumerate(literals))
    match = re.fullmatch(pattern, line)
    if match is None:
        return None
    try:
        values = tuple(int(v) if kind in "du" else float(v) for v, kind in zip(match.groups(), kinds))
    except ValueError:
        return None
    return values if _CONVERSION.sub(r"%\1\3", c_format) % values == line else None


@pytest.mark.parametrize(
    "c_format, line, values",
    [
        (GAUSSIAN_PROGRESS, "Iter   0: M=  2, L=1.358015, gamma=1.98, s=0.148, act=2 on 30 (428.237)",
         (0, 2, 1.358015, 1.98, 0.148, 2, 30, 428.237)),
        (GAUSSIAN_PROGRESS, "Iter 0: M=2, L=1.358015, gamma=1.98, s=0.148, act=2 on 30 (428.237)", None),
        (GAUSSIAN_PROGRESS, "Iter  10: M=  9, L=1.69128, gamma=5.44, s=0.099, act=1 on 3 (0.06)", None),
        (BERNOULLI_PROGRESS, "Iter 120: M=  5, L=-0.191044, gamma=1.72, act=1 on 20 (-1.5e-05)",
         (120, 5, -0.191044, 1.72, 1, 20, -1.5e-05)),
        (STOPPING, "Stopping at iteration 138 (max delta log marginal = 1.39867e-07)", (138, 1.39867e-07)),
        (STOPPING, "Stopping at iteration 138 (max delta log marginal = 0.000000)", None),
    ],
)
def test_parse_printed(c_format, line, values):
    assert parse_printed(c_format, line) == values


def progress_lines(lines, c_format):
    return [parse_printed(c_format, line) for line in lines if line.startswith("Iter")]


def check_verbose_run(lines, fit, n, progress_format):
    """Checks the lines of a whole verbose fit, after the two starting lines, against its result
    dictionary, and returns the four counters of the closing lines."""
    known = [progress_format, STOPPING, LIMIT_REACHED, SUMMARY, DEFERRALS, UPDATES] + INTERIM_LINES
    for line in lines[2:]:
        assert sum(parse_printed(f, line) is not None for f in known) == 1, line
    n_iter, trace = fit["n_iter"], fit["log_marginal_likelihood_trace"]

    progress = progress_lines(lines, progress_format)
    assert [values[0] for values in progress] == list(range(0, len(trace), 10))
    for values in progress:
        assert "%.6f" % (trace[values[0]] / n) == "%.6f" % values[2]  # L is the trace entry / N
    if fit["status"] == 0 and progress[-1][0] == n_iter - 1:
        assert progress[-1][-3] == 4  # the stopping iteration reports Stop

    endings = [i for i, line in enumerate(lines) if line.startswith(("Stopping", "Reached"))]
    assert len(endings) == 1
    if fit["status"] == 0:
        assert parse_printed(STOPPING, lines[endings[0]])[0] == n_iter - 1
    else:
        assert parse_printed(LIMIT_REACHED, lines[endings[0]]) == (n_iter - 1,)
    closing = lines[endings[0] + 1:]
    added, deleted, reestimated = parse_printed(SUMMARY, closing[0])
    assert added - deleted + 1 == len(fit["relevant_idx"])  # one starting function
    if len(closing) == 3:
        assert parse_printed(DEFERRALS, closing[1])[0] > 0
    assert len(closing) in (2, 3)
    (updates,) = parse_printed(UPDATES, closing[-1])
    return added, deleted, reestimated, updates


def test_verbose_gaussian_fit(capfd):
    fit = kb.Korvane(verbose=True).inference(SINC_BASIS, SINC_Y)
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == f"Initial basis function(s): {starting_column(SINC_BASIS, SINC_Y)} "
    assert re.fullmatch(r"Initial alpha\(s\): \d+\.\d{6} ", lines[1])
    assert all(values is not None for values in progress_lines(lines, GAUSSIAN_PROGRESS))
    added, deleted, reestimated, updates = check_verbose_run(lines, fit, len(SINC_Y), GAUSSIAN_PROGRESS)
    assert updates >= added + deleted + reestimated  # noise re-estimates count as well


def test_verbose_fit_with_fixed_noise(capfd):
    fit = kb.Korvane(verbose=True, fixed_noise=True, noise_std=0.125).inference(SINC_BASIS, SINC_Y)
    lines = capfd.readouterr().out.splitlines()
    assert all(values[4] == 0.125 for values in progress_lines(lines, GAUSSIAN_PROGRESS))
    added, deleted, reestimated, updates = check_verbose_run(lines, fit, len(SINC_Y), GAUSSIAN_PROGRESS)
    assert updates == added + deleted + reestimated
    assert "Noise update (termination deferred)" not in lines


def test_verbose_fit_at_iteration_limit(capfd):
    fit = kb.Korvane(verbose=True, iterations=12).inference(SINC_BASIS, SINC_Y)
    lines = capfd.readouterr().out.splitlines()
    assert [values[0] for values in progress_lines(lines, GAUSSIAN_PROGRESS)] == [0, 10]
    assert "Reached maximum iterations (12)" in lines
    check_verbose_run(lines, fit, len(SINC_Y), GAUSSIAN_PROGRESS)


def initial_alpha(basis, targets, column):
    """Starting prior precision of a Gaussian fit with the default noise, in working units."""
    beta = 1.0 / (0.1 * np.std(targets, ddof=1)) ** 2
    quality = beta * basis[:, column] @ targets / np.linalg.norm(basis[:, column])
    return beta**2 / (quality**2 - beta)


@pytest.mark.parametrize("use_bias", [False, True])
def test_verbose_output_without_iterations(capfd, use_bias):
    basis = SINC_BASIS[:, :5]
    kb.Korvane(verbose=True, iterations=0, use_bias=use_bias).inference(basis, SINC_Y)
    start = 5 if use_bias else starting_column(basis, SINC_Y)
    alpha = MACHINE_EPSILON if use_bias else initial_alpha(basis, SINC_Y, start)
    assert capfd.readouterr().out == (
        f"Initial basis function(s): {start} \n"
        f"Initial alpha(s): {alpha:f} \n"
        "Reached maximum iterations (0)\n"
        "Action summary: Added 0, Deleted 0, Re-estimated 0\n"
        "Total of 0 log likelihood updates\n"
    )


def test_progress_bypasses_the_interpreters_stdout(capsys):
    kb.Korvane(verbose=True).inference(SINC_BASIS, SINC_Y)
    assert capsys.readouterr().out == ""


def test_silent_fit_prints_nothing(capfd):
    kb.Korvane().inference(SINC_BASIS, SINC_Y)
    assert capfd.readouterr().out == ""


# --- Binary targets ----------------------------------------------------------------------------

BINARY_BASIS, BINARY_LABELS = binary_classification()


@pytest.mark.parametrize("settings", [{}, {"use_bias": True}, {"fixed_noise": True}])
def test_bernoulli_fit_results(settings):
    # The noise settings are not looked at: fixed_noise without noise_std is fine.
    fit = kb.Korvane(likelihood=kb.Bernoulli, **settings).inference(BINARY_BASIS, BINARY_LABELS)
    assert list(fit) == RESULT_KEYS
    assert type(fit["beta"]) is float and np.isnan(fit["beta"])
    m = len(fit["relevant_idx"])
    assert fit["mean"].shape == fit["alpha"].shape == (m,) and fit["covariance"].shape == (m, m)
    assert fit["covariance"].flags.f_contiguous
    assert fit["status"] == 0 and len(fit["log_marginal_likelihood_trace"]) == fit["n_iter"]
    candidates = BINARY_BASIS
    if settings.get("use_bias"):
        candidates = np.column_stack([BINARY_BASIS, np.ones(len(BINARY_LABELS))])
        assert fit["relevant_idx"][-1] == BINARY_BASIS.shape[1]
    predicted = candidates[:, fit["relevant_idx"]] @ fit["mean"] > 0
    assert np.mean(predicted == BINARY_LABELS) > 0.8


def test_bernoulli_verbose_fit(capfd):
    fit = kb.Korvane(likelihood=kb.Bernoulli, verbose=True).inference(BINARY_BASIS, BINARY_LABELS)
    lines = capfd.readouterr().out.splitlines()
    assert lines[0].startswith("Initial basis function(s): ")
    assert all(values is not None for values in progress_lines(lines, BERNOULLI_PROGRESS))
    added, deleted, reestimated, updates = check_verbose_run(lines, fit, len(BINARY_LABELS),
                                                             BERNOULLI_PROGRESS)
    assert updates == added + deleted + reestimated
