"""Records what `inference` returns on a corpus of small fits, as the reference that
test_reference_fits.py holds every later version of the engine to.

The corpus covers every layout and dtype the conversion accepts, both likelihoods with and
without bias, the noise settings, the priority flags, exact ties (every column of a design with
a bit-identical twin), iteration limits, and the failures of the argument checks. Every fit is
verbose, and the lines it prints on the process's standard output are part of the record.

Each operating-system release keeps a record of its own: its BLAS and Armadillo round
differently, and where two choices are equal but for rounding (a function and its twin, a last
re-estimation at the tolerance), another release takes the other one. The inputs are stored once
and shared by every release's record.

Run from the repository root after a deliberate change of results, naming the fits whose
record changes (all of them when none is named), on every release that has a record, and say
why in the commit:
    .venv/bin/python tests/python/record_reference_fits.py ["fit name" ...]
Another Debian release's record is made in a root file system of that release, as root:
    tools/in_debian_release.sh trixie record
"""

import ctypes
import json
import os
import pathlib
import platform
import sys
import tempfile
import warnings

from openblas_kernels import ask_for_avx2_kernels

ask_for_avx2_kernels()  # the tests' kernels, before NumPy or the extension loads OpenBLAS

import numpy as np  # noqa: E402
from sklearn.metrics.pairwise import rbf_kernel

import _korvane_bindings as kb
from korvane.datasets import make_sinc_regression, make_two_class_mixture

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"
INPUTS_PATH = FIXTURES / "reference_inputs.npz"


def release_name():
    """The operating system's release, as "debian-12"."""
    try:
        release = platform.freedesktop_os_release()
    except OSError:
        release = {}
    return f"{release.get('ID', 'unknown')}-{release.get('VERSION_ID', 'unknown').split('.')[0]}"


RELEASE = release_name()
RECORD_PATH = FIXTURES / "reference_fits" / f"{RELEASE}.json"
ARRAYS_PATH = RECORD_PATH.with_suffix(".npz")
RESULT_ARRAYS = ["mean", "covariance", "alpha", "log_marginal_likelihood_trace"]
_C_LIBRARY = ctypes.CDLL(None)


def make_datasets():
    """The designs and targets of the corpus; they are stored beside the records, so that the
    test does not depend on how this NumPy computes them."""
    X, y = make_sinc_regression(50, noise=0.1, random_state=0)
    sinc = rbf_kernel(X, X, gamma=1 / (2 * 2.0**2))

    rng = np.random.default_rng(1)
    integers = rng.integers(0, 4, size=(40, 10)).astype(float)
    integers[:, 6] = 0.0  # an all-zero column keeps scale 1
    integer_targets = integers[:, [1, 4, 7]] @ np.array([3.0, -2.0, 5.0]) + rng.integers(-1, 2, 40)

    points, labels = make_two_class_mixture(60, random_state=1)
    binary = rbf_kernel(points, points, gamma=1 / (2 * 0.3**2))
    return {
        "sinc": (sinc, y),
        # Every column twice: each choice ties with a bit-identical column at another position.
        "sinc_twins": (np.hstack([sinc[:, :24], sinc[:, :24]]), y),
        "integers": (np.hstack([integers, integers[:, [4]]]), integer_targets),
        "binary": (binary, labels),
        "binary_twins": (np.hstack([binary, binary[:, 3:12]]), labels),
    }


def _flipped_rows(a):
    return np.flipud(np.flipud(a).copy())  # same values, negative row stride


# How the caller hands the arrays over: every layout and dtype the conversion accepts.
BASIS_LAYOUTS = {
    "C float64": np.ascontiguousarray,
    "F float64": np.asfortranarray,
    "C float32": lambda b: b.astype(np.float32),
    "F float32": lambda b: np.asfortranarray(b.astype(np.float32)),
    "C int64": lambda b: np.round(b * 64).astype(np.int64),
    "F uint8": lambda b: np.asfortranarray(np.round(b * 64).astype(np.uint8)),
    "bool": lambda b: b > 0.5,
    "column slice": lambda b: np.repeat(b, 2, axis=1)[:, ::2],
    "row slice of F": lambda b: np.asfortranarray(np.repeat(b, 2, axis=0))[::2],
    "negative row stride": _flipped_rows,
    "C big-endian": lambda b: b.astype(">f8"),
    "F big-endian": lambda b: np.asfortranarray(b.astype(">f8")),
}
TARGET_LAYOUTS = {
    "float64": np.ascontiguousarray,
    "float32": lambda t: t.astype(np.float32),
    "slice": lambda t: np.repeat(t, 3)[::3],
    "big-endian": lambda t: t.astype(">f8"),
}

GAUSSIAN = {}
BERNOULLI = {"likelihood": kb.Bernoulli}
SETTINGS = {
    "default": {},
    "bias": {"use_bias": True},
    "noise start": {"noise_std": 0.1},
    "fixed noise": {"fixed_noise": True, "noise_std": 0.1},
    "additions first": {"prioritize_addition": True},
    "additions only first": {"prioritize_addition": True, "prioritize_deletion": False},
    "no priority": {"prioritize_deletion": False},
    "limit 7": {"iterations": 7},
    "limit 0": {"iterations": 0},
}


def _cases():
    cases = []

    def add(dataset, likelihood, settings, basis_layout="C float64", target_layout="float64"):
        name = f"{dataset} | {settings} | {basis_layout} | {target_layout}"
        cases.append((name, dataset, {**likelihood, **SETTINGS[settings]}, basis_layout,
                      target_layout))

    for settings in SETTINGS:
        add("sinc", GAUSSIAN, settings)
        add("binary", BERNOULLI, settings)
    for dataset, likelihood in [("sinc_twins", GAUSSIAN), ("binary_twins", BERNOULLI)]:
        for settings in ["default", "bias", "additions first"]:
            add(dataset, likelihood, settings)
    for layout in BASIS_LAYOUTS:
        add("sinc", GAUSSIAN, "default", layout)
        add("binary_twins", BERNOULLI, "bias", layout)
        add("integers", GAUSSIAN, "default", layout)
    for layout in ["F float64", "C big-endian"]:
        add("sinc_twins", GAUSSIAN, "bias", layout)
    for target_layout in TARGET_LAYOUTS:
        add("sinc", GAUSSIAN, "default", "F float64", target_layout)
        add("binary", BERNOULLI, "bias", "C float64", target_layout)
    return cases


CASES = _cases()


def _changed(array, index, value):
    copy = np.array(array, dtype=float)
    copy[index] = value
    return copy


def failure_cases(datasets):
    """Arguments that must fail, with the settings of the estimator; the order of the checks
    decides which message wins when several apply."""
    basis, targets = datasets["sinc"]
    labels = datasets["binary"][1]
    return {
        "basis not 2-D": ({}, basis[:, 0], targets),
        "basis not numeric and 3-D": ({}, np.array([[["a"]]]), targets),
        "basis not numeric, targets not 1-D": ({}, np.array([["a"]]), targets[:, None]),
        "targets not numeric": ({}, basis, np.array(["x"] * len(targets))),
        "targets not 1-D": ({}, np.asfortranarray(basis), targets[:, None]),
        "NaN in F-ordered basis": ({}, np.asfortranarray(_changed(basis, (3, 7), np.nan)), targets),
        "inf in C-ordered basis, NaN target": ({}, _changed(basis, (0, 0), np.inf),
                                               _changed(targets, 2, np.nan)),
        "inf in float32 basis": ({}, _changed(basis, (49, 49), -np.inf).astype(np.float32), targets),
        "labels outside [0, 1]": (BERNOULLI, datasets["binary"][0], 2 * labels - 1),
        "targets of the wrong length": ({}, basis, targets[:-1]),
        "targets of the wrong length, F order": ({}, np.asfortranarray(basis), targets[:-1]),
        "targets of the wrong length, bias": ({"use_bias": True}, basis[:, :30], targets[:-1]),
        "no relevant function": ({}, np.array([[1.0, 1.0], [1.0, 1.0], [1.0, -1.0], [1.0, -1.0]]),
                                 np.array([1.0, -1.0, 1.0, -1.0])),
        "fixed noise without noise_std": ({"fixed_noise": True}, basis, targets),
    }


def case_arguments(datasets, basis_layout, target_layout, dataset):
    basis, targets = datasets[dataset]
    return BASIS_LAYOUTS[basis_layout](basis), TARGET_LAYOUTS[target_layout](targets)


def run_capturing_stdout(fit):
    """fit()'s outcome (its result, or the exception it raised) and the lines the engine printed
    on file descriptor 1."""
    sys.stdout.flush()
    _C_LIBRARY.fflush(None)
    saved = os.dup(1)
    with tempfile.TemporaryFile() as capture:
        os.dup2(capture.fileno(), 1)
        try:
            outcome = fit()
        except Exception as error:  # the failure is the outcome under record
            outcome = error
        finally:
            _C_LIBRARY.fflush(None)
            os.dup2(saved, 1)
            os.close(saved)
        capture.seek(0)
        lines = capture.read().decode().splitlines()
    return outcome, lines


def run_case(datasets, case):
    _, dataset, settings, basis_layout, target_layout = case
    basis, targets = case_arguments(datasets, basis_layout, target_layout, dataset)
    estimator = kb.Korvane(verbose=True, **settings)
    return run_capturing_stdout(lambda: estimator.inference(basis, targets))


def run_failure(settings, basis, targets):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        outcome, lines = run_capturing_stdout(
            lambda: kb.Korvane(verbose=True, **settings).inference(basis, targets))
    assert isinstance(outcome, Exception), "a failure case returned a result"
    return {"type": type(outcome).__name__, "message": str(outcome), "lines": lines}


def describe(outcome, lines):
    """The discrete part of a fit's outcome (compared exactly) and its arrays (to rounding)."""
    if isinstance(outcome, Exception):
        raise outcome
    record = {"relevant_idx": outcome["relevant_idx"].tolist(), "n_iter": outcome["n_iter"],
              "status": outcome["status"], "lines": lines}
    arrays = {key: outcome[key] for key in RESULT_ARRAYS}
    arrays["beta"] = np.array(outcome["beta"])
    return record, arrays


def stored_datasets():
    """The corpus's inputs as stored, or None before they are."""
    if not INPUTS_PATH.exists():
        return None
    with np.load(INPUTS_PATH) as stored:
        return {key.split("/")[1]: (stored[key], stored[key.replace("/basis", "/targets")])
                for key in stored if key.endswith("/basis")}


def main(names):
    unknown = set(names) - {case[0] for case in CASES}
    if unknown:
        raise SystemExit(f"no such fits: {sorted(unknown)}")
    datasets = stored_datasets()
    if datasets is None:  # the first record: the inputs every release's record shares
        datasets = make_datasets()
        FIXTURES.mkdir(exist_ok=True)
        np.savez_compressed(INPUTS_PATH, **{
            f"input/{dataset}/{part}": value for dataset, arrays in datasets.items()
            for part, value in zip(("basis", "targets"), arrays)})
    if names:  # the other records stay as they are
        with np.load(ARRAYS_PATH) as previous:
            stored = dict(previous)
        records = json.loads(RECORD_PATH.read_text())
    else:
        stored, records = {}, {"fits": {}, "failures": {}}
    for case in CASES:
        if names and case[0] not in names:
            continue
        record, arrays = describe(*run_case(datasets, case))
        records["fits"][case[0]] = record
        stored.update({f"{case[0]}/{key}": value for key, value in arrays.items()})
    if not names:
        for name, arguments in failure_cases(datasets).items():
            records["failures"][name] = run_failure(*arguments)
    RECORD_PATH.parent.mkdir(parents=True, exist_ok=True)
    np.savez_compressed(ARRAYS_PATH, **stored)
    RECORD_PATH.write_text(json.dumps(records, indent=1) + "\n")
    print(f"{len(names) or len(CASES)} fits recorded for {RELEASE} in {RECORD_PATH.parent}")


if __name__ == "__main__":
    main(sys.argv[1:])
