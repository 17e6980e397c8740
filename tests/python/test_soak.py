"""Resident memory over 2000 fits in one process, successful and failing ones alike: after a
warm-up it stays flat, so no path through a fit leaks, not even the ones that raise.

The fits run in a child process (this file run as a program), away from the test session's own
allocations."""

import gc
import json
import os

import numpy as np
import pytest

import _korvane_bindings as kb
from child_process import describe_exit, run_script

FITS = 2000
WARM_UP = 200
ALLOWED_GROWTH = 4 * 2**20  # bytes; a leaked copy of one basis per fit would be ~40 MB


def sparse_problem(seed, rows=100, columns=30):
    rng = np.random.default_rng(seed)
    basis = rng.normal(size=(rows, columns))
    weights = np.zeros(columns)
    weights[:5] = 3 * rng.normal(size=5)
    return basis, basis @ weights + 0.3 * rng.normal(size=rows)


def soak_calls():
    """(settings, basis, targets, expected failure or None); the failures leave a fit at every
    stage."""
    basis, targets = sparse_problem(0)
    labels = (targets > 0).astype(float)
    with_nan = basis.copy()
    with_nan[7, 3] = np.nan
    gaussian, bernoulli = {}, {"likelihood": kb.Bernoulli}
    good = [
        (gaussian, basis, targets, None),
        (bernoulli, basis, labels, None),
        ({"use_bias": True, "prioritize_addition": True}, *sparse_problem(1, 60, 20), None),
        ({"likelihood": kb.Bernoulli, "use_bias": True}, basis[:60], labels[:60], None),
        ({"noise_std": 0.3, "fixed_noise": True}, basis, targets, None),
        (bernoulli, basis[:, :10], labels, None),
    ]
    bad = [
        (gaussian, with_nan, targets, (ValueError, "basis must contain only finite values")),
        (bernoulli, basis, 2 * labels - 1,
         (ValueError, "targets must lie in [0, 1] for the Bernoulli likelihood")),
        (gaussian, np.full(basis.shape, "n/a"), targets,
         (RuntimeError, "basis must be convertible to float64")),
        (gaussian, basis, targets[:-1], (RuntimeError, "")),  # dimension error after the basis copy
        ({"noise_std": -1.0}, basis, targets, (ValueError, "Error: noise_std must be positive")),
        ({"iterations": -1, "likelihood": kb.Bernoulli}, basis, labels, (RuntimeError, "")),
        # The whole fit runs; its covariance cannot be scaled back to such tiny columns.
        (gaussian, basis * 1e-300, targets,
         (RuntimeError, "Inference produced non-finite results")),
    ]
    return good, bad


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def fit(estimator, basis, targets, failure):
    if failure is None:
        estimator.inference(basis, targets)
        return
    error_type, message = failure
    try:
        estimator.inference(basis, targets)
    except error_type as error:
        assert str(error).startswith(message), error
    else:
        raise AssertionError(f"no {error_type.__name__} where {message!r} was expected")


def soak():
    """Every fourth fit fails; fresh and long-lived estimators take turns."""
    good, bad = soak_calls()
    long_lived = {id(call): kb.Korvane(**call[0]) for call in good + bad}
    resident_after_warm_up = None
    for index in range(FITS):
        call = bad[index // 4 % len(bad)] if index % 4 == 3 else good[index % len(good)]
        options, basis, targets, failure = call
        estimator = long_lived[id(call)] if index // 4 % 2 else kb.Korvane(**options)
        fit(estimator, basis, targets, failure)
        if index + 1 == WARM_UP:
            gc.collect()
            resident_after_warm_up = resident_bytes()
    gc.collect()
    print(json.dumps({"after_warm_up": resident_after_warm_up, "at_end": resident_bytes()}))


def test_resident_memory_stays_flat_over_many_fits(tmp_path):
    child = run_script(__file__, cwd=tmp_path, timeout=600)
    if child.returncode != 0:
        pytest.fail(f"the soak process ended with {describe_exit(child.returncode)}:\n"
                    f"{child.stdout[-4000:]}{child.stderr[-4000:]}", pytrace=False)
    resident = json.loads(child.stdout.strip().splitlines()[-1])
    growth = resident["at_end"] - resident["after_warm_up"]
    print(f"resident memory after {WARM_UP} fits {resident['after_warm_up'] / 2**20:.1f} MiB, "
          f"after {FITS} fits {resident['at_end'] / 2**20:.1f} MiB")
    assert growth < ALLOWED_GROWTH, f"resident memory grew by {growth / 2**20:.1f} MiB"


if __name__ == "__main__":
    soak()
