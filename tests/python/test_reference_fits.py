"""The engine reproduces the reference fits recorded on this operating-system release
(record_reference_fits.py): exactly the same choices, the same failures and the same progress
lines, and the same numbers to rounding."""

import json
import re

import numpy as np
import pytest

import _korvane_bindings as kb
from record_reference_fits import (ARRAYS_PATH, CASES, RECORD_PATH, RELEASE, RESULT_ARRAYS,
                                   describe, failure_cases, run_case, run_failure,
                                   stored_datasets)

DATASETS = stored_datasets()
if RECORD_PATH.exists():
    RECORDS = json.loads(RECORD_PATH.read_text())
    with np.load(ARRAYS_PATH) as stored:
        ARRAYS = dict(stored)
else:
    RECORDS, ARRAYS = {"fits": {}, "failures": {}}, {}
# Another release's BLAS and Armadillo round differently, and take the other of two choices that
# are equal but for rounding: the fits are held to a record made on the same release.
recorded_here = pytest.mark.skipif(
    not RECORD_PATH.exists(),
    reason=f"no reference fits are recorded on {RELEASE}; record_reference_fits.py records them")

# Two computations that differ only in the order of their floating-point operations agree to
# about the condition number of the posterior times machine epsilon; the Gaussian fits of the
# corpus are conditioned far better than 1e6, so 1e-9 of each array's largest entry leaves ample
# room while any change of model or formula moves the numbers by far more. A binary-target fit
# is determined only as well as its posterior modes, which the search finds to a gradient norm
# of 1e-6: rounding elsewhere moves where it stops, and the results with it, by up to about
# 1e-5 of their size.
RTOL = {"Gaussian": 1e-9, "Bernoulli": 1e-4}

# Printed numbers: "%d" and "%llu" fields are compared exactly; "%f", "%.Nf" and "%g" fields may
# differ by one unit in their last printed digit (the true values differ by rounding and may
# straddle a rounding boundary), plus an absolute 1e-9 for differences of nearly equal log
# marginal likelihoods, whose absolute error is about epsilon times the likelihoods themselves.
_NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*(?:e[-+]?\d+)?|inf|nan)")
_FLOAT_FIELD = re.compile(r"%[\d.]*[fg]")
LINE_FORMATS = [
    "Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, s=%.3f, act=%d on %llu (%g)",
    "Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, act=%d on %llu (%g)",
    "Stopping at iteration %d (max delta log marginal = %g)",
    "Reached maximum iterations (%d)",
    "Action summary: Added %d, Deleted %d, Re-estimated %d",
    "Alignment deferrals: %d",
    "Total of %d log likelihood updates",
    "Noise update (termination deferred)",
    "Alignment reinstatement of %llu",
    "WARNING: decrease in log likelihood! (%.6f)",
]
_FIELD = re.compile(r"%[\d.]*(?:[fg]|(?:ll)?[du])")


def _line_pattern(c_format):
    parts = _FIELD.split(c_format)
    fields = _FIELD.findall(c_format)
    pattern = "".join(re.escape(text) + (f"( *{_NUMBER.pattern})" if i < len(fields) else "")
                      for i, text in enumerate(parts))
    return re.compile(pattern), [bool(_FLOAT_FIELD.fullmatch(f)) for f in fields]


_PATTERNS = [_line_pattern(f) for f in LINE_FORMATS]


def _last_digit_unit(text):
    mantissa, _, exponent = text.partition("e")
    decimals = len(mantissa.partition(".")[2])
    return 10.0 ** (int(exponent or 0) - decimals)


def _same_float(actual, expected, rtol):
    if actual == expected:
        return True
    actual, expected = actual.strip(), expected.strip()
    a, e = float(actual), float(expected)
    slack = max(_last_digit_unit(actual), _last_digit_unit(expected)) + 1e-9 + rtol * max(1, abs(e))
    return abs(a - e) <= slack


def same_line(actual, expected, rtol=0.0):
    """Whether two printed lines say the same thing, reading their numbers as described above;
    printed floats may further differ by rtol of their size, or absolutely by rtol when they
    are below one (changes of log marginal likelihoods, which inherit the absolute error of
    the likelihoods themselves)."""
    if actual == expected:
        return True
    if expected.startswith("Initial alpha(s): "):
        a_values, e_values = actual.split(": ")[1].split(), expected.split(": ")[1].split()
        return (actual.startswith("Initial alpha(s): ") and len(a_values) == len(e_values)
                and all(_same_float(a, e, rtol) for a, e in zip(a_values, e_values)))
    for pattern, is_float in _PATTERNS:
        expected_match = pattern.fullmatch(expected)
        if expected_match is None:
            continue
        actual_match = pattern.fullmatch(actual)
        return actual_match is not None and all(
            _same_float(a, e, rtol) if float_field else a == e
            for a, e, float_field in zip(actual_match.groups(), expected_match.groups(), is_float))
    return False


def assert_same_lines(actual, expected, rtol):
    assert len(actual) == len(expected), "\n".join(actual)
    for a, e in zip(actual, expected):
        assert same_line(a, e, rtol), f"printed {a!r}, recorded {e!r}"


@pytest.mark.parametrize("actual, expected, same", [
    ("Iter  10: M=  9, L=1.691280, gamma=5.44, s=0.099, act=1 on 3 (0.0600001)",
     "Iter  10: M=  9, L=1.691281, gamma=5.44, s=0.099, act=1 on 3 (0.0600002)", True),
    ("Iter  10: M=  9, L=1.691280, gamma=5.44, s=0.099, act=1 on 4 (0.06)",
     "Iter  10: M=  9, L=1.691280, gamma=5.44, s=0.099, act=1 on 3 (0.06)", False),
    ("Iter  10: M=  9, L=1.691283, gamma=5.44, s=0.099, act=1 on 3 (0.06)",
     "Iter  10: M=  9, L=1.691281, gamma=5.44, s=0.099, act=1 on 3 (0.06)", False),
    ("Iter  10: M= 9, L=1.691281, gamma=5.44, s=0.099, act=1 on 3 (0.06)",
     "Iter  10: M=  9, L=1.691281, gamma=5.44, s=0.099, act=1 on 3 (0.06)", False),
    ("Stopping at iteration 38 (max delta log marginal = -1.2e-16)",
     "Stopping at iteration 38 (max delta log marginal = 3.1e-16)", True),
    ("Stopping at iteration 38 (max delta log marginal = 0)",
     "Stopping at iteration 39 (max delta log marginal = 0)", False),
    ("Initial alpha(s): 0.000000 12.345679 ", "Initial alpha(s): 0.000000 12.345678 ", True),
    ("Initial alpha(s): 0.000000 ", "Initial alpha(s): 0.000000 12.345678 ", False),
    ("Alignment deferrals: 2", "Alignment deferrals: 3", False),
    ("Initial basis function(s): 5 ", "Initial basis function(s): 6 ", False),
])
def test_line_comparison(actual, expected, same):
    assert same_line(actual, expected) is same


@recorded_here
@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_fit_reproduces_the_record(case):
    name = case[0]
    record, arrays = describe(*run_case(DATASETS, case))
    expected = RECORDS["fits"][name]
    assert record["relevant_idx"] == expected["relevant_idx"]
    assert (record["n_iter"], record["status"]) == (expected["n_iter"], expected["status"])
    rtol = RTOL[case[2].get("likelihood", kb.Gaussian).name]
    assert_same_lines(record["lines"], expected["lines"], 0.0 if rtol < 1e-6 else rtol)
    for key in RESULT_ARRAYS + ["beta"]:
        recorded = ARRAYS[f"{name}/{key}"]
        scale = np.max(np.abs(recorded), initial=0.0) if np.all(np.isfinite(recorded)) else 0.0
        np.testing.assert_allclose(arrays[key], recorded, rtol=rtol, atol=rtol * scale,
                                   equal_nan=True, err_msg=key)


@recorded_here
@pytest.mark.parametrize("name", list(RECORDS["failures"]) or ["none recorded"])
def test_failure_reproduces_the_record(name):
    outcome = run_failure(*failure_cases(DATASETS)[name])
    assert outcome == RECORDS["failures"][name]
