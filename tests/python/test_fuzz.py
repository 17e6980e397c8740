"""Fuzzing of `Korvane.inference`: whatever the arrays and settings, a call returns a well-formed
result dictionary or raises a Python exception, and never brings the process down.

The examples run in a child process (this file run as a program), so that a crash or a hang is
reported as a failure together with the example that caused it. KORVANE_FUZZ_EXAMPLES asks for a
longer, randomly seeded run."""

import collections
import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

import _korvane_bindings as kb
from child_process import describe_exit, run_script

DEFAULT_EXAMPLES = 800
RESULT_KEYS = ["mean", "covariance", "relevant_idx", "alpha", "beta", "n_iter", "status",
               "log_marginal_likelihood_trace"]

# ---- Inputs ------------------------------------------------------------------------------------

GENTLE = st.floats(-10, 10)
EXTREME = st.sampled_from([0.0, -0.0, 1.0, -1.0, 1e300, -1e300, 1e-300, -1e-300, 5e-324,
                           np.finfo(float).max])
NON_FINITE = st.sampled_from([math.nan, math.inf, -math.inf])
VALUE_REGIMES = {
    "gentle": GENTLE,
    "extreme": st.one_of(GENTLE, EXTREME),
    "non-finite": st.one_of(GENTLE, NON_FINITE),
    "anything": st.floats(),
}
JUNK = st.sampled_from([None, "x", [1.0, 2.0], {}, object()])
KINDS = ["float64", "float32", "int8", "int64", "uint8", "bool", "complex", "object",
         "object with junk", "numeric strings", "words"]
LAYOUTS = ["C", "F", "strided", "transposed", "reversed", "broadcast"]


def value_array(draw, shape, regime):
    return draw(arrays(np.float64, shape, elements=VALUE_REGIMES[regime]))


def with_structure(draw, values):
    """Duplicated, collinear, all-zero or constant columns, the cases a design matrix gets wrong."""
    if values.shape[1] < 2:
        return values
    structure = draw(st.sampled_from(["none", "duplicate", "collinear", "zero", "constant"]))
    source, target = draw(st.permutations(range(values.shape[1])))[:2]
    with np.errstate(all="ignore"):
        if structure == "duplicate":
            values[:, target] = values[:, source]
        elif structure == "collinear":
            values[:, target] = draw(st.sampled_from([2.0, -0.5, 1e-8, 1e8])) * values[:, source]
        elif structure == "zero":
            values[:, target] = 0.0
        elif structure == "constant":
            values[:, target] = 1.0
    return values


def as_kind(draw, values, kind):
    """The values as an array of the given element kind, as a caller might hand them over."""
    with np.errstate(all="ignore"):
        if kind in ("int8", "int64", "uint8"):
            limits = np.iinfo(kind)
            bounded = np.nan_to_num(values).clip(max(limits.min, -1e6), min(limits.max, 1e6))
            return bounded.astype(kind)
        if kind == "bool":
            return values != 0
        if kind == "complex":
            return values + 2.5j  # the imaginary part is dropped by the cast to float64
        if kind == "object":
            return values.astype(object)
        if kind == "object with junk":
            mixed = values.astype(object)
            if mixed.size:
                mixed.flat[draw(st.integers(0, mixed.size - 1))] = draw(JUNK)
            return mixed
        if kind == "numeric strings":
            return values.astype(str)
        if kind == "words":
            return np.full(values.shape, "abc")
        return values.astype(kind)


def with_layout(array, layout):
    """The same elements behind other strides: F order, steps, transposes, negative and zero
    strides."""
    if array.ndim == 0:
        return array
    if layout == "F":
        return np.asfortranarray(array)
    if layout == "strided":
        steps = (2, 3, 2)[:array.ndim]
        block_shape = tuple(step * extent for step, extent in zip(steps, array.shape))
        block = np.zeros(block_shape, array.dtype)
        every_step = tuple(slice(None, None, step) for step in steps)
        block[every_step] = array
        return block[every_step]
    if layout == "transposed":
        return np.ascontiguousarray(array.T).T
    if layout == "reversed":
        backwards = (slice(None, None, -1),) * array.ndim
        return np.ascontiguousarray(array[backwards])[backwards]
    if layout == "broadcast" and array.shape[0] > 0:
        return np.broadcast_to(array[:1], array.shape)  # every row the same, stride 0
    return np.ascontiguousarray(array)


@st.composite
def estimator_settings(draw):
    return {
        "likelihood": draw(st.sampled_from([kb.Gaussian, kb.Bernoulli])),
        # No "until convergence" limit: a noiseless problem may never converge.
        "iterations": draw(st.sampled_from([-(2**31), -1, 0, 1, 2, 3, 5, 10, 30, 100, 1000])),
        "use_bias": draw(st.booleans()),
        "verbose": draw(st.integers(0, 9)) == 0,  # output is discarded; a few exercise it
        "prioritize_addition": draw(st.booleans()),
        "prioritize_deletion": draw(st.booleans()),
        "fixed_noise": draw(st.booleans()),
        "noise_std": draw(st.sampled_from([None] * 5 + [-1.0, 0.0, 1e-300, 1e-3, 0.1, 1.0, 10.0,
                                                     1e300, math.nan, math.inf])),
    }


def target_values(draw, basis_values, length):
    """Targets that a fit can use (a linear model of the basis, labels) or that it must refuse."""
    regime = draw(st.sampled_from(["linear", "labels", "fractions", "signs", "any"]))
    rows, columns = basis_values.shape
    with np.errstate(all="ignore"):
        linear = basis_values @ draw(arrays(np.float64, columns, elements=GENTLE))
        linear += draw(arrays(np.float64, rows, elements=st.floats(-0.1, 0.1)))
    if regime == "linear":
        values = linear
    elif regime == "labels":
        values = (linear > 0).astype(float)
    elif regime == "fractions":
        values = draw(arrays(np.float64, rows, elements=st.floats(0, 1)))
    elif regime == "signs":
        values = np.where(linear > 0, 1.0, -1.0)
    else:
        values = value_array(draw, rows, draw(st.sampled_from(sorted(VALUE_REGIMES))))
    return np.resize(values, length) if length != rows else values


@st.composite
def inference_calls(draw):
    """(settings, basis, targets) for one estimator and one call of `inference`."""
    options = draw(estimator_settings())
    rows = draw(st.integers(0, 12) | st.integers(2, 12))  # empty in some examples, not in most
    shape = (rows, draw(st.integers(0, 8) | st.integers(2, 8)))
    regime = draw(st.sampled_from(sorted(VALUE_REGIMES)))
    values = with_structure(draw, value_array(draw, shape, regime))
    length = max(0, shape[0] + draw(st.sampled_from([0] * 8 + [-2, -1, 1, 3])))
    target = target_values(draw, values, length)

    basis = as_kind(draw, values, draw(st.sampled_from(KINDS)))
    dimensions = draw(st.sampled_from([2] * 12 + [1, 3]))
    basis = {2: basis, 1: basis.ravel(), 3: basis[..., None]}[dimensions]
    basis = with_layout(basis, draw(st.sampled_from(LAYOUTS)))
    targets = as_kind(draw, target, draw(st.sampled_from(KINDS)))
    targets = {1: targets, 0: np.asarray(targets[0] if targets.size else 0.0),
               2: targets[:, None]}[draw(st.sampled_from([1] * 12 + [0, 2]))]
    targets = with_layout(targets, draw(st.sampled_from(LAYOUTS)))

    container = draw(st.sampled_from(["ndarray"] * 10 + ["matrix", "list"]))
    if container == "matrix" and basis.ndim == 2 and basis.dtype != object:
        basis = np.asmatrix(basis)
    elif container == "list":
        basis = basis.tolist()
    return options, basis, targets


# ---- The property ------------------------------------------------------------------------------

def assert_well_formed(result, options, candidate_count, inputs):
    assert list(result) == RESULT_KEYS
    mean, covariance, relevant_idx, alpha = (result[key] for key in RESULT_KEYS[:4])
    size = len(mean)
    assert size >= 1
    for array, dtype, shape in [(mean, np.float64, (size,)), (alpha, np.float64, (size,)),
                                (relevant_idx, np.int64, (size,)),
                                (covariance, np.float64, (size, size))]:
        assert type(array) is np.ndarray and array.dtype == dtype and array.shape == shape
        assert array.flags.writeable
        assert not any(np.shares_memory(array, given) for given in inputs)
    assert covariance.flags.f_contiguous
    assert np.all(np.diff(relevant_idx) > 0)
    assert 0 <= relevant_idx[0] and relevant_idx[-1] < candidate_count
    if options["use_bias"]:  # the bias column is never deleted
        assert relevant_idx[-1] == candidate_count - 1
    assert np.isfinite(mean).all() and np.isfinite(covariance).all() and np.isfinite(alpha).all()
    assert (alpha >= 0).all()

    beta = result["beta"]
    assert type(beta) is float
    if options["likelihood"] == kb.Bernoulli:
        assert math.isnan(beta)
    else:
        assert math.isfinite(beta) and beta >= 0  # a huge noise_std underflows to 0

    n_iter, status = result["n_iter"], result["status"]
    trace = result["log_marginal_likelihood_trace"]
    assert type(n_iter) is int and type(status) is int and status in (0, 1)
    assert type(trace) is np.ndarray and trace.dtype == np.float64 and trace.ndim == 1
    if status == 1:
        assert n_iter == options["iterations"] + 1 and len(trace) == options["iterations"]
    else:
        assert 1 <= n_iter <= options["iterations"] and len(trace) == n_iter
    assert np.isfinite(trace).all()


OUTCOMES = collections.Counter()


def describe(options, basis, targets):
    def array_text(value):
        if not isinstance(value, np.ndarray):
            return repr(value)
        return (f"{type(value).__name__} dtype={value.dtype} shape={value.shape} "
                f"strides={value.strides}\n{value!r}")
    with np.printoptions(threshold=sys.maxsize, floatmode="unique"):
        return f"settings={options!r}\nbasis={array_text(basis)}\ntargets={array_text(targets)}\n"


def snapshot(value):
    return value.tobytes() if isinstance(value, np.ndarray) else repr(value)


def check_call(call, record_path):
    options, basis, targets = call
    with open(record_path, "w") as record:  # read by the parent if this process dies
        record.write(describe(options, basis, targets))
    estimator = kb.Korvane(**options)
    before = snapshot(basis), snapshot(targets)
    try:
        result = estimator.inference(basis, targets)
    except Exception as error:
        message = re.sub(r"\d+x\d+|(?<=got )-?\d+", "#", str(error).splitlines()[0][:70])
        OUTCOMES[f"{type(error).__name__}: {message}"] += 1
        return
    finally:
        assert (snapshot(basis), snapshot(targets)) == before, "inference changed its inputs"
    candidate_count = np.shape(basis)[1] + options["use_bias"]
    inputs = [array for array in (basis, targets) if isinstance(array, np.ndarray)]
    assert_well_formed(result, options, candidate_count, inputs)
    OUTCOMES["result"] += 1


def run_examples(example_count, reproducible, record_path):
    @settings(max_examples=example_count, derandomize=reproducible, deadline=None, database=None,
              print_blob=True, suppress_health_check=list(HealthCheck))
    @given(inference_calls())
    def inference_returns_a_result_or_raises(call):
        check_call(call, record_path)

    inference_returns_a_result_or_raises()
    print(json.dumps(dict(OUTCOMES)))


def send_engine_output_to_null():
    """The engine prints with C stdio to file descriptor 1; Python keeps the original stdout."""
    sys.stdout.flush()
    python_stdout = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    sys.stdout = os.fdopen(python_stdout, "w", buffering=1)


# ---- The test: the examples in a child process -------------------------------------------------

def test_inference_never_crashes_and_returns_well_formed_results(tmp_path):
    requested = os.environ.get("KORVANE_FUZZ_EXAMPLES")
    example_count = int(requested) if requested else DEFAULT_EXAMPLES
    reproducible = not requested
    record_path = tmp_path / "current_example.txt"
    try:
        child = run_script(__file__, example_count, int(reproducible), record_path, cwd=tmp_path,
                           timeout=120 + 0.2 * example_count)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the fuzzing process hung on this example:\n{record_path.read_text()}")
    if child.returncode < 0:
        pytest.fail(f"the fuzzing process was {describe_exit(child.returncode)} on this example:\n"
                    f"{record_path.read_text()}\n{child.stderr[-3000:]}")
    if child.returncode != 0:
        pytest.fail(f"an example failed:\n{child.stdout[-8000:]}{child.stderr[-8000:]}",
                    pytrace=False)

    outcomes = json.loads(child.stdout.strip().splitlines()[-1])
    print("\n".join(f"{count:6d}  {outcome}" for outcome, count in
                    sorted(outcomes.items(), key=lambda item: -item[1])))
    # Guards against a generator that drifted into producing only refused input.
    assert outcomes.get("result", 0) >= example_count // 10
    assert sum(outcomes.values()) - outcomes.get("result", 0) >= example_count // 10


if __name__ == "__main__":
    send_engine_output_to_null()
    run_examples(int(sys.argv[1]), bool(int(sys.argv[2])), sys.argv[3])
