"""A column's scale does not change the fit, at every scale where the column's norm is a finite
double: on a dense basis in either order, on a sparse one in either storage, and through a
Python column source (the Dask one, on local threads)."""

import dask.array as da
import numpy as np
import pytest
import scipy.sparse as sp

import _korvane_bindings as kb
from korvane import _engine
from korvane.dask import DaskColumnSource

N_SAMPLES, N_COLUMNS = 50, 30
KEPT, LEFT_OUT = 0, 2  # a column every fit keeps, and one none does

SOURCES = {
    "C order": np.ascontiguousarray,
    "F order": np.asfortranarray,
    "CSC": sp.csc_matrix,
    "CSR": sp.csr_matrix,
    "Dask": lambda basis: DaskColumnSource(da.from_array(basis, chunks=(N_SAMPLES, 7))),
}


def problem(likelihood):
    """Targets from a few of thirty random columns."""
    rng = np.random.default_rng(0)
    basis = rng.normal(size=(N_SAMPLES, N_COLUMNS))
    signal = 2 * basis[:, KEPT] + basis[:, 4] - 1.5 * basis[:, 17] + 0.3 * rng.normal(size=N_SAMPLES)
    return basis, (signal > 0).astype(float) if likelihood == kb.Bernoulli else signal


# Squares of these overflow, or fall below the normal range, except for 1e10 and 1e-100. A kept
# column's covariance is reported in its own units, divided by the squared scale: below about
# 1e-154 that overflows, and such fits are refused as unrepresentable, so the kept column is
# shrunk no further.
CASES = ([(KEPT, scale) for scale in (1e-150, 1e10, 1e100, 1e160, 1e300)]
         + [(LEFT_OUT, scale) for scale in (1e-300, 1e-160, 1e-100, 1e160, 1e300)])


@pytest.mark.parametrize("likelihood", [kb.Gaussian, kb.Bernoulli], ids=["Gaussian", "Bernoulli"])
@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("column, scale", CASES)
def test_a_columns_scale_leaves_the_fit_as_it_was(column, scale, source, likelihood):
    basis, targets = problem(likelihood)
    expected = _engine.inference(kb.Korvane(likelihood=likelihood), basis, targets)
    scaled = basis.copy()
    scaled[:, column] *= scale
    result = _engine.inference(kb.Korvane(likelihood=likelihood), SOURCES[source](scaled),
                               targets)

    np.testing.assert_array_equal(result["relevant_idx"], expected["relevant_idx"])
    assert result["n_iter"] == expected["n_iter"]
    rtol = 1e-9
    np.testing.assert_allclose(result["log_marginal_likelihood_trace"],
                               expected["log_marginal_likelihood_trace"], rtol=rtol)
    # The results in the caller's units: the scaled column's coefficient shrinks by the scale,
    # its precision and covariance entries by its square, which may leave the range of doubles.
    kept = list(result["relevant_idx"])
    units = np.where(np.array(kept) == column, scale, 1.0)
    np.testing.assert_allclose(result["mean"] * units, expected["mean"], rtol=rtol)
    others = units == 1.0
    np.testing.assert_allclose(result["alpha"][others], expected["alpha"][others], rtol=rtol)
    np.testing.assert_allclose(result["covariance"][np.ix_(others, others)],
                               expected["covariance"][np.ix_(others, others)], rtol=rtol)
    if column == KEPT:
        assert column in kept
    else:
        assert column not in kept
