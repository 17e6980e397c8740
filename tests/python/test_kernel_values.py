"""The estimators' kernel values are scikit-learn's to the bit, whichever way they are computed,
and inputs the fast RBF path does not take keep scikit-learn's own handling and errors."""

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.metrics.pairwise import pairwise_kernels

from korvane._kernel_values import kernel_values

RNG = np.random.default_rng(3)
ROWS = RNG.normal(size=(40, 6)) * np.array([1.0, 10.0, 0.1, 3.0, 1e3, 1e-3])
CENTRES = RNG.normal(size=(9, 6))


@pytest.mark.parametrize("X, Y, params", [
    (ROWS, CENTRES, {"gamma": 0.3}),
    (ROWS, None, {"gamma": 0.3}),                   # the kernel of X with itself: diagonal 1
    (ROWS, ROWS, {"gamma": 2.0}),                   # the same array given twice
    (ROWS.copy(), ROWS, {"gamma": 2.0}),            # equal values in another array
    (np.asfortranarray(ROWS), CENTRES, {}),         # gamma None: 1 / n_features
    (ROWS[::2], CENTRES[:, :], {"gamma": 1e-4}),    # a strided view
    (ROWS, CENTRES, {"gamma": 0.5, "degree": 3, "coef0": 1.0, "filter_params": True}),
])
@pytest.mark.parametrize("into", [None, "C", "F"])
def test_rbf_kernel_values_are_scikit_learns_to_the_bit(X, Y, params, into):
    expected = pairwise_kernels(X, Y, metric="rbf", **params)
    out = None if into is None else np.full(expected.shape, np.nan, order=into)
    found = kernel_values(X, Y, "rbf", params, out=out)
    np.testing.assert_array_equal(found, expected)
    assert out is None or found is out


@pytest.mark.parametrize("X, kernel, params", [
    (sp.random(30, 6, density=0.3, format="csr", random_state=0), "rbf", {"gamma": 0.5}),
    (ROWS.astype(np.float32), "rbf", {"gamma": 0.5}),
    (ROWS, "laplacian", {"gamma": 0.5}),
    (ROWS, "poly", {"degree": 2, "coef0": 1.0, "gamma": 0.1}),
    (ROWS, lambda a, b: float(a @ b), {}),
])
def test_other_kernels_and_inputs_are_pairwise_kernels(X, kernel, params):
    expected = pairwise_kernels(X, CENTRES, metric=kernel, **params)
    found = kernel_values(X, CENTRES, kernel, params)
    np.testing.assert_array_equal(found.toarray() if sp.issparse(found) else found, expected)
    out = np.full(expected.shape, np.nan)
    assert kernel_values(X, CENTRES, kernel, params, out=out) is out
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("bad", [np.inf, np.nan])
def test_inputs_that_are_not_finite_raise_scikit_learns_error(bad):
    X = ROWS.copy()
    X[3, 2] = bad
    with pytest.raises(ValueError, match="Input (X )?contains (infinity|NaN)"):
        kernel_values(X, CENTRES, "rbf", {"gamma": 0.5})


def test_the_rbf_kernel_holds_one_rows_by_centres_array_as_scikit_learn_does():
    # Prediction and the every-row fits evaluate kernels as large as memory allows: a second
    # array of that size at the peak would halve what fits.
    import tracemalloc

    X = RNG.normal(size=(1500, 4))
    tracemalloc.start()
    try:
        kernel = kernel_values(X, None, "rbf", {"gamma": 0.5})
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1.2 * kernel.nbytes


def test_the_rbf_kernel_into_a_c_ordered_array_allocates_none_of_its_size():
    # The fits on centres write the kernel of every row into their own arrays: a temporary
    # of that size would double what they touch.
    import tracemalloc

    X = RNG.normal(size=(1500, 4))
    out = np.empty((X.shape[0], CENTRES.shape[0] * 20))
    centres = np.repeat(CENTRES[:, :4], 20, axis=0)
    tracemalloc.start()
    try:
        kernel_values(X, centres, "rbf", {"gamma": 0.5}, out=out)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 0.2 * out.nbytes
