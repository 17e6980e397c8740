"""What the benchmark measures and how: median times, the peak memory of one fit, the action
counts a verbose fit prints, the NumPy time of the passes a fit makes, and the scaling exponent."""

import contextlib
import ctypes
import gc
import math
import os
import re
import statistics
import sys
import tempfile
import time

import numpy as np
import threadpoolctl

# Below this relevance a candidate is not worth adding (the engine's threshold).
RELEVANCE_THRESHOLD = 1e-12

_ACTION_SUMMARY = re.compile(r"Action summary: Added (\d+), Deleted (\d+), Re-estimated (\d+)")


def median_seconds(call, repeats, min_sample_seconds=0.0):
    """Median over `repeats` samples of the seconds one `call()` takes.

    A sample times enough calls back to back to last at least `min_sample_seconds`, so that
    calls of microseconds are not lost in the clock's resolution.
    """
    batch = 1
    if min_sample_seconds > 0:
        start = time.perf_counter()
        call()
        batch = max(1, math.ceil(min_sample_seconds / max(time.perf_counter() - start, 1e-9)))
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(batch):
            call()
        samples.append((time.perf_counter() - start) / batch)
    return statistics.median(samples)


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} is not in /proc/self/status")


def _reset_peak_resident_size():
    """Lowers the kernel's record of the peak resident size to the current size; False where the
    kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def peak_growth_bytes(call):
    """Growth of this process's peak resident size while `call()` runs.

    Returns
    -------
    growth : int
        Bytes by which the peak resident size during the call exceeds the resident size before it.
    exact : bool
        False where the peak could not be reset: `growth` is then only the amount by which the
        call raised the process's earlier peak, a lower bound.
    """
    gc.collect()
    # Freed heap memory stays resident and would serve the call's allocations unseen.
    ctypes.CDLL(None).malloc_trim(0)
    exact = _reset_peak_resident_size()
    before = _status_kib("VmRSS" if exact else "VmHWM")
    call()
    return max(0, _status_kib("VmHWM") - before) * 1024, exact


@contextlib.contextmanager
def captured_standard_output():
    """Collects what is written to file descriptor 1, by C stdio as well as by Python, into the
    string list it yields (filled when the block ends)."""
    libc = ctypes.CDLL(None)
    lines = []
    with tempfile.TemporaryFile() as sink:
        sys.stdout.flush()
        libc.fflush(None)
        saved = os.dup(1)
        os.dup2(sink.fileno(), 1)
        try:
            yield lines
        finally:
            sys.stdout.flush()
            libc.fflush(None)
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            lines.extend(sink.read().decode(errors="replace").splitlines())


def action_counts(lines):
    """Additions, deletions and re-estimations from a verbose fit's summary line."""
    for line in lines:
        match = _ACTION_SUMMARY.search(line)
        if match:
            added, deleted, reestimated = map(int, match.groups())
            return {"added": added, "deleted": deleted, "reestimated": reestimated}
    raise RuntimeError("the fit printed no action summary")


def candidate_sweep(S, Q, in_model):
    """One vectorised pass of the addition gains over all candidates, as an iteration needs it.

    Parameters
    ----------
    S, Q : ndarray of shape (B,)
        Sparsity and quality factors of every candidate.
    in_model : ndarray of bool of shape (B,)
        Candidates already in the model, which cannot be added.

    Returns
    -------
    int
        The candidate whose addition gains most.
    """
    Q2 = Q * Q
    eligible = (Q2 - S > RELEVANCE_THRESHOLD) & ~in_model
    ratio = np.where(eligible, Q2 / S, 1.0)
    gains = np.where(eligible, (ratio - 1.0 - np.log(ratio)) / 2.0, -np.inf)
    return int(np.argmax(gains))


def numpy_parts(basis, kept, samples=21, seed=0):
    """Seconds NumPy takes for the passes a fit on `basis` makes over it, on this matrix.

    Parameters
    ----------
    basis : ndarray of shape (N, B)
        The matrix the fit receives.
    kept : ndarray of int of shape (M,)
        Columns the fit kept (an index B is the ones column of a fit with a bias).
    samples : int
        Samples per median: more than a fit gets, since these take milliseconds and a busy
        machine disturbs some of them.

    Returns
    -------
    dict
        Seconds (see :func:`fastest_blas_seconds`) of ``product``: one ``basis.T @ v``;
        ``sweep``: one :func:`candidate_sweep` over B candidates; ``weighted_product``: one
        ``basis.T @ [W * phi, e]`` with the kept columns as ``phi`` (N x (M + 1) right-hand side).
    """
    rng = np.random.default_rng(seed)
    n_rows, n_columns = basis.shape
    v = rng.standard_normal(n_rows)
    S = rng.uniform(0.1, 1.0, n_columns)
    Q = rng.standard_normal(n_columns)
    in_model = np.zeros(n_columns, dtype=bool)
    in_model[kept[kept < n_columns]] = True
    phi = np.column_stack([basis[:, j] if j < n_columns else np.ones(n_rows) for j in kept])
    weights = rng.uniform(0.0, 0.25, n_rows)
    right_hand_side = np.column_stack([weights[:, None] * phi, v])
    operations = {"product": lambda: basis.T @ v,
                  "sweep": lambda: candidate_sweep(S, Q, in_model),
                  "weighted_product": lambda: basis.T @ right_hand_side}
    return {name: fastest_blas_seconds(operation, samples)
            for name, operation in operations.items()}


def fastest_blas_seconds(call, repeats):
    """Median seconds of `call()` with NumPy's BLAS on one thread or on all, whichever is faster.

    A second thread speeds up large products on an idle machine but can slow them down many times
    over when other work holds the cores; this is the best NumPy does in either case.
    """
    timings = []
    for threads in (1, None):
        with threadpoolctl.threadpool_limits(limits=threads, user_api="blas"):
            timings.append(median_seconds(call, repeats, min_sample_seconds=2e-3))
    return min(timings)


def scaling_exponent(sizes, seconds):
    """Exponent k of the least-squares fit seconds = a * sizes**k in log-log coordinates."""
    slope, _ = np.polyfit(np.log(np.asarray(sizes, float)), np.log(np.asarray(seconds, float)), 1)
    return float(slope)
