"""A float64 basis in any layout gives the fit of its column-major copy, to the bit: read-only
buffers and views into larger arrays work, and nothing is written."""

import numpy as np
import pytest
from sklearn.metrics.pairwise import rbf_kernel

import _korvane_bindings as kb
from korvane.datasets import make_sinc_regression

X, Y = make_sinc_regression(60, noise=0.1, random_state=4)
BASIS = rbf_kernel(X, X, gamma=1 / (2 * 2.0**2))


def read_only(array):
    view = array.view()
    view.flags.writeable = False
    return view


@pytest.mark.parametrize("settings", [{}, {"use_bias": True}, {"likelihood": kb.Bernoulli}])
@pytest.mark.parametrize("layout", [
    pytest.param(lambda b: read_only(np.ascontiguousarray(b)), id="read-only C order"),
    pytest.param(lambda b: read_only(np.asfortranarray(b)), id="read-only F order"),
    pytest.param(lambda b: np.vstack([b, b])[: b.shape[0]], id="leading rows of a larger C array"),
    pytest.param(lambda b: np.asfortranarray(np.hstack([b, b]))[:, : b.shape[1]],
                 id="leading columns of a larger F array"),
])
def test_every_layout_gives_the_fit_of_a_column_major_copy(layout, settings):
    targets = (Y > 0.2).astype(float) if settings.get("likelihood") == kb.Bernoulli else Y
    basis = layout(BASIS)
    before = basis.copy()
    fit = kb.Korvane(**settings).inference(basis, targets)
    expected = kb.Korvane(**settings).inference(np.array(basis, order="F"), targets)
    np.testing.assert_array_equal(basis, before)
    np.testing.assert_array_equal(fit["relevant_idx"], expected["relevant_idx"])
    for key in ["mean", "covariance", "alpha", "log_marginal_likelihood_trace"]:
        np.testing.assert_array_equal(fit[key], expected[key], err_msg=key)
