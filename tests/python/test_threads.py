"""Eight Python threads fitting at once, on one shared estimator and on separate ones: nothing
crashes, and every outcome is bitwise identical to the same fit run on its own."""

import struct
import sys
import threading

import numpy as np
import pytest

import _korvane_bindings as kb

THREADS = 8
ROUNDS = 5


def problem(seed):
    """Labels for even seeds, real targets for odd ones; seed 5 carries a NaN."""
    rng = np.random.default_rng(seed)
    basis = rng.normal(size=(150, 40))
    weights = np.zeros(40)
    weights[rng.choice(40, 6, replace=False)] = 3 * rng.normal(size=6)
    targets = basis @ weights + 0.5 * rng.normal(size=150)
    if seed % 2 == 0:
        targets = (targets > 0).astype(float)
    if seed == 5:
        basis[3, 4] = np.nan
    return basis, targets


PROBLEMS = [problem(seed) for seed in range(THREADS)]
# One estimator per thread for the separate case; thread 6 fails after its initialisation.
SEPARATE_SETTINGS = [
    {"likelihood": kb.Bernoulli},
    {},
    {"likelihood": kb.Bernoulli, "use_bias": True, "prioritize_addition": True},
    {"use_bias": True, "noise_std": 0.5},
    {"likelihood": kb.Bernoulli, "iterations": 7},
    {"prioritize_deletion": False},
    {"likelihood": kb.Bernoulli, "iterations": -1},
    {"noise_std": 0.5, "fixed_noise": True, "prioritize_addition": True},
]


def bits(value):
    """A value compared by its bits, so that NaN equals NaN and -0.0 differs from 0.0."""
    if isinstance(value, np.ndarray):
        return value.dtype.str, value.shape, value.strides, value.tobytes()
    if isinstance(value, float):
        return struct.pack("<d", value)
    return value


def outcome(estimator, basis, targets):
    try:
        result = estimator.inference(basis, targets)
    except Exception as error:
        return type(error), str(error)
    return [(key, bits(value)) for key, value in result.items()]


def run_concurrently(estimators):
    """Thread i fits PROBLEMS[i] on estimators[i] ROUNDS times; all threads start together."""
    start = threading.Barrier(THREADS)
    outcomes = [[] for _ in range(THREADS)]

    def work(index):
        start.wait()
        for _ in range(ROUNDS):
            outcomes[index].append(outcome(estimators[index], *PROBLEMS[index]))

    threads = [threading.Thread(target=work, args=(index,)) for index in range(THREADS)]
    previous_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # interleave the threads as finely as the interpreter allows
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(previous_interval)
    return outcomes


@pytest.mark.parametrize("shared_settings", [{}, {"likelihood": kb.Bernoulli, "use_bias": True}],
                         ids=["Gaussian", "Bernoulli"])
def test_threads_sharing_one_estimator_get_the_sequential_results(shared_settings):
    alone = [outcome(kb.Korvane(**shared_settings), *PROBLEMS[index]) for index in range(THREADS)]
    shared = kb.Korvane(**shared_settings)
    concurrent = run_concurrently([shared] * THREADS)
    for index in range(THREADS):
        assert concurrent[index] == [alone[index]] * ROUNDS, f"thread {index}"


def test_threads_with_their_own_estimators_get_the_sequential_results():
    alone = [outcome(kb.Korvane(**SEPARATE_SETTINGS[index]), *PROBLEMS[index])
             for index in range(THREADS)]
    assert sum(isinstance(result, list) for result in alone) >= THREADS - 2  # mostly real fits
    concurrent = run_concurrently([kb.Korvane(**settings) for settings in SEPARATE_SETTINGS])
    for index in range(THREADS):
        assert concurrent[index] == [alone[index]] * ROUNDS, f"thread {index}"
