"""The guards of a fit against unusable input and limits: non-finite values and labels outside
[0, 1] are refused before any work, results that cannot be represented are not returned, and the
iteration limit costs nothing up front whatever its size."""

import ctypes
import math

import numpy as np
import pytest

import _korvane_bindings as kb

C_LIBRARY = ctypes.CDLL(None)


def engine_output(capfd):
    """What the engine printed; its lines sit in the C library's buffer until flushed."""
    C_LIBRARY.fflush(None)
    return capfd.readouterr().out


def sparse_problem():
    rng = np.random.default_rng(3)
    basis = rng.normal(size=(40, 8))
    targets = 2 * basis[:, 2] - basis[:, 5] + 0.2 * rng.normal(size=40)
    return basis, targets


BASIS, TARGETS = sparse_problem()
LABELS = (TARGETS > 0).astype(float)
BERNOULLI = {"likelihood": kb.Bernoulli}


def changed(array, index, value):
    copy = array.copy()
    copy[index] = value
    return copy


@pytest.mark.parametrize("settings, basis, targets, error, message", [
    pytest.param({}, changed(BASIS, (3, 2), math.nan), TARGETS, ValueError,
                 "basis must contain only finite values", id="NaN in basis"),
    pytest.param({}, changed(BASIS, (0, 0), math.inf), TARGETS, ValueError,
                 "basis must contain only finite values", id="inf in basis"),
    pytest.param(BERNOULLI, changed(BASIS, (39, 7), -math.inf), LABELS, ValueError,
                 "basis must contain only finite values", id="-inf in basis, Bernoulli"),
    pytest.param({}, BASIS, changed(TARGETS, 5, math.nan), ValueError,
                 "targets must contain only finite values", id="NaN in targets"),
    pytest.param({"noise_std": 0.1}, BASIS, changed(TARGETS, 0, -math.inf), ValueError,
                 "targets must contain only finite values", id="-inf in targets"),
    pytest.param(BERNOULLI, BASIS, changed(LABELS, 5, math.nan), ValueError,
                 "targets must contain only finite values", id="NaN label"),
    pytest.param(BERNOULLI, BASIS, 2 * LABELS - 1, ValueError,
                 "targets must lie in [0, 1] for the Bernoulli likelihood", id="labels -1 and +1"),
    pytest.param(BERNOULLI, BASIS, changed(LABELS, 9, 1 + 1e-12), ValueError,
                 "targets must lie in [0, 1] for the Bernoulli likelihood", id="label above 1"),
    # Refused before initialisation, where the negative limit would otherwise fail.
    pytest.param({"iterations": -1, "use_bias": True, **BERNOULLI}, BASIS, changed(LABELS, 9, -0.5),
                 ValueError, "targets must lie in [0, 1] for the Bernoulli likelihood",
                 id="negative label"),
])
def test_unusable_input_is_refused_before_any_work(settings, basis, targets, error, message, capfd):
    estimator = kb.Korvane(verbose=True, **settings)
    with pytest.raises(error) as raised:
        estimator.inference(basis, targets)
    assert str(raised.value) == message
    assert engine_output(capfd) == ""


@pytest.mark.parametrize("settings, targets", [
    pytest.param({}, TARGETS, id="Gaussian"),
    pytest.param(BERNOULLI, LABELS, id="labels 0 and 1"),
    pytest.param(BERNOULLI, np.where(LABELS == 1, 0.7, 0.3), id="probabilities 0.3 and 0.7"),
    pytest.param({"use_bias": True, **BERNOULLI}, np.full(40, 0.5), id="all 0.5"),
])
def test_usable_targets_still_fit(settings, targets, capfd):
    result = kb.Korvane(verbose=True, **settings).inference(BASIS, targets)
    assert result["status"] == 0
    assert np.isfinite(result["mean"]).all() and np.isfinite(result["covariance"]).all()
    assert engine_output(capfd).startswith("Initial basis function(s): ")


def test_results_that_cannot_be_represented_are_refused():
    # The fit itself is that of BASIS; scaling its covariance back to columns of norm ~1e-299
    # overflows.
    with pytest.raises(RuntimeError) as raised:
        kb.Korvane().inference(BASIS * 1e-300, TARGETS)
    assert str(raised.value) == "Inference produced non-finite results"


@pytest.mark.parametrize("settings, targets", [({}, TARGETS), (BERNOULLI, LABELS)],
                         ids=["Gaussian", "Bernoulli"])
def test_an_unreachable_iteration_limit_changes_nothing(settings, targets):
    until_convergence = kb.Korvane(iterations=2**31 - 1, **settings).inference(BASIS, targets)
    usual = kb.Korvane(**settings).inference(BASIS, targets)
    assert until_convergence["status"] == 0
    trace = until_convergence["log_marginal_likelihood_trace"]
    assert len(trace) == until_convergence["n_iter"] < 100
    for key, value in usual.items():
        np.testing.assert_array_equal(until_convergence[key], value, err_msg=key)


@pytest.mark.parametrize("settings, targets", [({}, TARGETS), (BERNOULLI, LABELS)],
                         ids=["Gaussian", "Bernoulli"])
def test_a_negative_iteration_limit_fails_after_initialisation(settings, targets, capfd):
    with pytest.raises(RuntimeError):
        kb.Korvane(iterations=-5, verbose=True, **settings).inference(BASIS, targets)
    printed = engine_output(capfd).splitlines()
    starting_lines = ["Initial basis function(s)", "Initial alpha(s)"]
    assert [line.split(":")[0] for line in printed] == starting_lines
