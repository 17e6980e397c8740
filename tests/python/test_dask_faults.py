"""A worker process killed in the middle of a fit on a Dask cluster: the fit completes with
exactly the model of an undisturbed fit (Dask recomputes the lost chunks from their source), or
raises a clear error; it never hangs and never returns another model.

Each fit runs in a child process (this file run as a program), so that a hang ends in the
parent's timeout instead of a stuck test session."""

import os
import signal
import sys
import threading

import numpy as np
import pytest

from child_process import describe_exit, run_script

PATIENCE = 240  # seconds for a child's cluster, two fits and the recovery
SAME_MODEL = "same model as without the fault"
CLEAR_ERROR = "clear error:"


def classification_problem():
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(size=(40, 2)), rng.normal(size=(40, 2)) + [1.5, 1.0]])
    return X, np.repeat([0, 1], 40)


def fit_with_a_fault(fault, round_of_fault):
    """Child: fits on a two-worker cluster, then again with round `round_of_fault` of the second
    fit meeting the fault; prints what came of it."""
    import dask.array as da
    from sklearn.base import clone

    from dask_cluster import two_worker_client
    from korvane import RelevanceVectorClassifier
    from korvane.dask import _scheduling

    X, y = classification_problem()
    model = RelevanceVectorClassifier(gamma=1.0)
    in_memory = clone(model).fit(X, y)
    with two_worker_client() as client, client.as_current():
        undisturbed = clone(model).fit(da.from_array(X, chunks=(80, 20)), y)
        worker_pids = sorted(client.run(os.getpid).values())
        rounds = 0
        run_round = _scheduling.ClusterRunner.run

        def run_with_fault(runner, *arguments, **keywords):
            nonlocal rounds
            rounds += 1
            if rounds == round_of_fault:
                if fault == "kill a worker":
                    os.kill(worker_pids[0], signal.SIGKILL)
                elif fault == "kill a worker during the round":
                    threading.Timer(0.01, os.kill, (worker_pids[1], signal.SIGKILL)).start()
                else:
                    for pid in worker_pids:
                        os.kill(pid, signal.SIGKILL)
                    client.cluster.close()
            return run_round(runner, *arguments, **keywords)

        _scheduling.ClusterRunner.run = run_with_fault
        try:
            disturbed = clone(model).fit(da.from_array(X, chunks=(80, 20)), y)
        except Exception as error:  # what the user would see
            print(f"{CLEAR_ERROR} {type(error).__name__}: {error}", flush=True)
            return
    print(f"rounds: {rounds}", flush=True)
    assert rounds > round_of_fault, "the fault came after the fit"
    # Recomputed chunks are the chunks they replace, so nothing moves at all.
    for name in ("relevant_indices_", "coef_", "intercept_", "sigma_", "alpha_", "n_iter_"):
        np.testing.assert_array_equal(getattr(disturbed, name), getattr(undisturbed, name))
    # The in-memory fit rounds its products differently, which moves each posterior mode
    # within the mode search's tolerance.
    np.testing.assert_array_equal(disturbed.relevant_indices_, in_memory.relevant_indices_)
    np.testing.assert_allclose(disturbed.coef_, in_memory.coef_, rtol=1e-5)
    print(SAME_MODEL, flush=True)


@pytest.mark.parametrize("fault, round_of_fault", [
    ("kill a worker", 2),  # while the fit starts
    ("kill a worker", 12),  # mid-fit
    ("kill a worker during the round", 15),
])
def test_a_killed_worker_leaves_the_model_unchanged(fault, round_of_fault):
    child = run_script(__file__, fault, round_of_fault, timeout=PATIENCE)
    assert child.returncode == 0, f"{describe_exit(child.returncode)}\n{child.stderr[-3000:]}"
    assert SAME_MODEL in child.stdout, child.stdout + child.stderr[-3000:]


def test_a_lost_cluster_ends_the_fit_with_a_clear_error():
    child = run_script(__file__, "lose the cluster", 3, timeout=PATIENCE)
    assert child.returncode == 0, f"{describe_exit(child.returncode)}\n{child.stderr[-3000:]}"
    assert CLEAR_ERROR in child.stdout, child.stdout + child.stderr[-3000:]
    assert "Dask cluster" in child.stdout


if __name__ == "__main__":
    fit_with_a_fault(sys.argv[1], int(sys.argv[2]))
