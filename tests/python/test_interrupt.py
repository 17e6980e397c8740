"""Ctrl-C during a long fit: SIGINT ends it with KeyboardInterrupt within two seconds, and the
estimator goes on working, whether the fit holds the interpreter lock (the public module) or
releases it (the package's private entry over an array); and a refit of an estimator that is
interrupted leaves its previous model whole.

The long fit runs in a child process (this file run as a program) that the test signals."""

import queue
import signal
import sys
import threading
import time

import numpy as np
import pytest

import _korvane_bindings as kb
from child_process import start_script
from korvane import RelevanceVectorRegressor, _engine
from korvane.datasets import make_sinc_regression

MARKER = "KeyboardInterrupt at"
PATIENCE = 2.0  # seconds from the signal to the exception


def problem(likelihood, rows, columns, seed=0):
    """Targets that depend on every column, so that a fit keeps adding functions for a long time."""
    rng = np.random.default_rng(seed)
    basis = rng.normal(size=(rows, columns))
    targets = basis @ rng.normal(size=columns) + rng.normal(size=rows)
    return basis, (targets > 0).astype(float) if likelihood == kb.Bernoulli else targets


# How the child fits: through the public module, or through the private entry with the faster
# search of the posterior mode.
ENTRIES = {
    "public": lambda estimator, basis, targets: estimator.inference(basis, targets),
    "private": lambda estimator, basis, targets: _engine.inference(estimator, basis, targets,
                                                                   mode_search="newton"),
}


def interrupted_fit(likelihood_name, entry):
    """Child: a fit of many seconds (500 x 500 takes tens), interrupted, then a small fit."""
    likelihood = kb.Likelihood.__members__[likelihood_name]
    fit = ENTRIES[entry]
    # Python leaves SIGINT ignored when it starts with it ignored (a background job of a
    # non-interactive shell); an interactive session always has this handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    estimator = kb.Korvane(likelihood=likelihood, iterations=2**31 - 1)
    basis, targets = problem(likelihood, 500, 500)
    print("ready", flush=True)
    try:
        fit(estimator, basis, targets)
    except KeyboardInterrupt:
        print(f"{MARKER} {time.monotonic():.6f}", flush=True)
    else:
        sys.exit("the fit ended before it was interrupted")
    small = fit(estimator, *problem(likelihood, 40, 5, seed=1))
    print(f"then a small fit: n_iter={small['n_iter']}, status={small['status']}", flush=True)


def line_reader(stream):
    """The lines of `stream` as they arrive, in a queue; None marks its end."""
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    return lines


def wait_for_line(lines, prefix, seconds, seen):
    """The first line starting with `prefix` within `seconds`, or None; every line read is
    appended to `seen`."""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            line = lines.get(timeout=left)
        except queue.Empty:
            break
        if line is None:
            break
        seen.append(line)
        if line.startswith(prefix):
            return line
    return None


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("likelihood", ["Gaussian", "Bernoulli"])
def test_sigint_ends_a_long_fit_with_keyboard_interrupt(likelihood, entry):
    child = start_script(__file__, likelihood, entry)
    lines, seen = line_reader(child.stdout), []
    try:
        assert wait_for_line(lines, "ready", 60, seen), "\n".join(seen)
        time.sleep(0.3)  # well inside the fit
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        marker = wait_for_line(lines, MARKER, PATIENCE, seen)
        arrived = time.monotonic()
        assert marker, f"no KeyboardInterrupt within {PATIENCE} s of SIGINT:\n" + "\n".join(seen)
        raised = float(marker.split()[-1])
        print(f"{likelihood}, {entry} entry: KeyboardInterrupt {raised - sent:.3f} s after "
              f"SIGINT, reported after {arrived - sent:.3f} s")
        assert wait_for_line(lines, "then a small fit", 30, seen), "\n".join(seen)
        assert child.wait(timeout=30) == 0, "\n".join(seen)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_a_refit_interrupted_in_its_calibration_folds_leaves_the_previous_model_whole(
        monkeypatch):
    X, y = make_sinc_regression(60, noise=0.1, random_state=0)
    model = RelevanceVectorRegressor(gamma=0.125).fit(X, y)
    before = {name: value for name, value in vars(model).items()}
    queries = np.linspace(-10, 10, 7)[:, None]
    mean, std = model.predict(queries, return_std=True)

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(RelevanceVectorRegressor, "_held_out_errors", interrupted)
    # Other inputs of another width, other targets: every attribute would change.
    other_X = np.column_stack([X, X**2])
    with pytest.raises(KeyboardInterrupt):
        model.fit(other_X, 3.0 * y + 1.0)

    assert vars(model).keys() == before.keys()
    for name, value in vars(model).items():
        assert value is before[name], name
    got_mean, got_std = model.predict(queries, return_std=True)
    np.testing.assert_array_equal(got_mean, mean)
    np.testing.assert_array_equal(got_std, std)


if __name__ == "__main__":
    interrupted_fit(*sys.argv[1:])
