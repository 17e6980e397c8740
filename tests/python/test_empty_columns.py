"""All-zero columns cost nothing: a fit with many of them, in CSR storage or behind a column
source, keeps the model of the fit without them, and none of them is ever fetched densely."""

import numpy as np
import pytest
import scipy.sparse as sp

import _korvane_bindings as kb
from korvane import _engine

N_SAMPLES, N_FILLED, N_EMPTY = 120, 12, 400


def problem(likelihood):
    """Twelve filled columns (one a copy of another, so that twin detection has work to do)
    scattered among 400 empty ones, and the positions of the filled ones."""
    rng = np.random.default_rng(11)
    filled = rng.normal(size=(N_SAMPLES, N_FILLED)) * (rng.uniform(size=(N_SAMPLES, N_FILLED)) < 0.4)
    filled[:, 5] = filled[:, 2]
    signal = 2 * filled[:, 2] - filled[:, 8] + 0.3 * rng.normal(size=N_SAMPLES)
    targets = signal if likelihood == kb.Gaussian else (signal > 0).astype(float)
    positions = np.sort(rng.choice(N_FILLED + N_EMPTY, N_FILLED, replace=False))
    wide = np.zeros((N_SAMPLES, N_FILLED + N_EMPTY))
    wide[:, positions] = filled
    return filled, wide, targets, positions


class CountingSource:
    """The column-source calls over a dense matrix, counting which columns are fetched."""

    def __init__(self, matrix):
        self.matrix = matrix
        self.shape = matrix.shape
        self.fetched = []

    def measure_columns(self):
        weights = np.arange(self.shape[0]) * 0.6180339887498949
        weights = weights - np.floor(weights) - 0.5
        return np.linalg.norm(self.matrix, axis=0), weights @ self.matrix

    def transpose_times(self, vectors):
        return self.matrix.T @ vectors

    def column(self, j):
        self.fetched.append(j)
        return self.matrix[:, j].copy()

    def weighted_products(self, vectors, weights, scales):
        scaled = self.matrix / scales
        return self.matrix.T @ vectors, (scaled * scaled).T @ weights


@pytest.mark.parametrize("likelihood", [kb.Gaussian, kb.Bernoulli])
@pytest.mark.parametrize("use_bias", [False, True])
def test_empty_columns_change_nothing_and_are_never_fetched(likelihood, use_bias):
    filled, wide, targets, positions = problem(likelihood)
    settings = {"likelihood": likelihood, "use_bias": use_bias}
    expected = _engine.inference(kb.Korvane(**settings), filled, targets)
    source = CountingSource(wide)
    for basis in (sp.csr_matrix(wide), source):
        result = _engine.inference(kb.Korvane(**settings), basis, targets)
        # Bias index C of the narrow fit is C of the wide one.
        in_wide = np.append(positions, wide.shape[1])
        np.testing.assert_array_equal(result["relevant_idx"], in_wide[expected["relevant_idx"]])
        for key in ("mean", "covariance", "alpha"):
            np.testing.assert_allclose(result[key], expected[key], rtol=1e-6, atol=1e-12)
    empty = np.setdiff1d(np.arange(wide.shape[1]), positions)
    assert source.fetched, "the twins and the model's columns are fetched"
    assert not np.isin(source.fetched, empty).any()
