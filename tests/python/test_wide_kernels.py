"""Fits on wide Gaussian kernels, whose columns lie nearly in the span of a few others: every
action raises the evidence as predicted, so the trace neither jumps nor falls and ends at the
evidence of the model it returns, and the fit keeps its quality."""

import numpy as np
import pytest

import _korvane_bindings as kb

N_SAMPLES, NOISE_STD = 1000, 0.1
QUERIES = np.linspace(-10, 10, 500)


def sinc_problem(seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-10, 10, N_SAMPLES)
    return x, np.sinc(x / np.pi) + NOISE_STD * rng.standard_normal(N_SAMPLES)


def kernel(a, b, gamma):
    return np.exp(-gamma * (a[:, None] - b[None, :]) ** 2)


def log_evidence(columns, targets, alpha, beta):
    """The log marginal likelihood (without -N/2 ln 2 pi) of the model, from its posterior
    computed afresh by NumPy, in the weights' space (a bias's precision near zero makes the
    targets' N x N covariance numerically singular)."""
    precision = beta * columns.T @ columns + np.diag(alpha)
    mean = np.linalg.solve(precision, beta * columns.T @ targets)
    residual = targets - columns @ mean
    return (len(targets) * np.log(beta) - beta * residual @ residual - alpha @ mean ** 2
            + np.sum(np.log(alpha)) - np.linalg.slogdet(precision)[1]) / 2


# Kernel widths of the default gamma ("scale", 1 / var(x)) and twice as wide; the seeds include
# fits whose evidence jumped by thousands of nats and then fell, ending far from the sinc.
@pytest.mark.parametrize("width", [1.0, 0.5])
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("fixed_noise", [False, True], ids=["free noise", "fixed noise"])
def test_wide_kernel_trace_is_the_evidence_and_never_falls(width, seed, fixed_noise):
    x, y = sinc_problem(seed)
    gamma = width / np.var(x)
    basis = kernel(x, x, gamma)
    result = kb.Korvane(use_bias=True, fixed_noise=fixed_noise,
                        noise_std=NOISE_STD if fixed_noise else None).inference(basis, y)
    trace = result["log_marginal_likelihood_trace"]
    # Rounding: the engine's predicted and realised changes may differ by 1e-6 of the evidence.
    rounding = 1e-6 * np.abs(trace).max()
    if fixed_noise:  # every step is an action (a free noise's re-estimation may lower it)
        assert np.diff(trace).min() >= -rounding
    # The engine reports each precision divided by its column's squared norm: on the unit-norm
    # columns the prior precision is that times the squared norm.
    columns = np.column_stack([basis, np.ones(N_SAMPLES)])[:, result["relevant_idx"]]
    norms = np.linalg.norm(columns, axis=0)
    expected = log_evidence(columns / norms, y, result["alpha"] * norms ** 2, result["beta"])
    assert trace[-1] == pytest.approx(expected, abs=1e-4 * abs(expected))

    predictions = np.column_stack([kernel(QUERIES, x, gamma), np.ones_like(QUERIES)])
    error = predictions[:, result["relevant_idx"]] @ result["mean"] - np.sinc(QUERIES / np.pi)
    # The width that the default gamma gives fits the sinc closely; one twice as wide cannot,
    # but must not wander off either (with a fixed noise those fits used to end with errors
    # up to 89).
    limit = 0.06 if width == 1.0 else 0.3
    assert np.sqrt(np.mean(error ** 2)) < limit
