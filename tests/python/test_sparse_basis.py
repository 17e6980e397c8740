"""SciPy sparse bases through the package's private entry: the fit of the dense copy, whatever
the format, index and value types or storage order; the caller's arrays never written; arrays
that would be read out of range refused before anything reads them."""

import numpy as np
import pytest
import scipy.sparse as sp

import _korvane_bindings as kb
from korvane import _engine

N_SAMPLES, N_COLUMNS = 90, 45


def sparse_problem(seed, likelihood=kb.Gaussian):
    """A basis with three quarters of its entries zero, copies of the two columns the targets
    come from (exact ties with functions in the model) and an all-zero column."""
    rng = np.random.default_rng(seed)
    shape = (N_SAMPLES, N_COLUMNS)
    basis = rng.normal(size=shape) * (rng.uniform(size=shape) < 0.25)
    basis[:, 7] = basis[:, 3]
    basis[:, 30] = basis[:, 20]
    basis[:, 11] = 0.0
    signal = 2 * basis[:, 3] - basis[:, 20] + 0.3 * rng.normal(size=N_SAMPLES)
    if likelihood == kb.Bernoulli:  # labels drawn from the logistic: the classes overlap
        return basis, (signal + rng.logistic(size=N_SAMPLES) > 0).astype(float)
    return basis, signal


def fit(basis, targets, settings=None, options=None):
    return _engine.inference(kb.Korvane(**(settings or {})), basis, targets, **(options or {}))


def assert_same_fit(result, expected, rtol=1e-9):
    """The same model at the end. The paths may differ: re-estimations whose gains tie to
    rounding are taken in either order, as they are between the two orders of a dense array."""
    np.testing.assert_array_equal(result["relevant_idx"], expected["relevant_idx"])
    assert result["status"] == expected["status"] == 0
    for key in ("mean", "covariance", "alpha", "beta"):
        np.testing.assert_allclose(result[key], expected[key], rtol=rtol, atol=1e-12,
                                   err_msg=key)
    np.testing.assert_allclose(result["log_marginal_likelihood_trace"][-1],
                               expected["log_marginal_likelihood_trace"][-1], rtol=rtol)


# Without a tolerance a fit ends in a long tail of re-estimations gaining less than rounding
# resolves (for a binary fit, less than its posterior-mode search does): where that tail stops
# differs even between the two orders of one dense array, so every fit here has a tolerance.
SETTINGS = [
    pytest.param({}, {"tol": 0.01}, id="Gaussian"),
    pytest.param({"use_bias": True, "prioritize_addition": True}, {"tol": 0.01},
                 id="Gaussian, bias"),
    pytest.param({"likelihood": kb.Bernoulli}, {"tol": 0.01}, id="Bernoulli"),
    pytest.param({"likelihood": kb.Bernoulli, "use_bias": True},
                 {"tol": 0.01, "bar_losing_actions": True, "mode_search": "newton"},
                 id="Bernoulli, bias, Newton"),
]


@pytest.mark.parametrize("storage", [sp.csc_matrix, sp.csr_array])
@pytest.mark.parametrize("settings, options", SETTINGS)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_sparse_basis_fits_as_its_dense_copy(seed, settings, options, storage):
    basis, targets = sparse_problem(seed, settings.get("likelihood", kb.Gaussian))
    expected = fit(basis, targets, settings, options)
    assert_same_fit(fit(storage(basis), targets, settings, options), expected)


def unsorted(matrix):
    """The same matrix with the entries of every slice stored in reverse order."""
    matrix = matrix.copy()
    for start, stop in zip(matrix.indptr[:-1], matrix.indptr[1:]):
        matrix.indices[start:stop] = matrix.indices[start:stop][::-1].copy()
        matrix.data[start:stop] = matrix.data[start:stop][::-1].copy()
    matrix.has_sorted_indices = False
    return matrix


def with_duplicates(basis):
    """The matrix in CSR storage with every entry stored twice, as halves (exact: halving is)."""
    single = sp.csr_matrix(basis)
    matrix = sp.csr_matrix((np.repeat(single.data / 2, 2), np.repeat(single.indices, 2),
                            2 * single.indptr), shape=single.shape)
    assert not matrix.has_canonical_format
    return matrix


def with_int64_indices(matrix):
    matrix = matrix.copy()
    matrix.indices = matrix.indices.astype(np.int64)
    matrix.indptr = matrix.indptr.astype(np.int64)
    return matrix


def read_only(matrix):
    for array in (matrix.data, matrix.indices, matrix.indptr):
        array.flags.writeable = False
    return matrix


@pytest.mark.parametrize("convert", [
    pytest.param(sp.coo_matrix, id="COO"),
    pytest.param(sp.coo_array, id="COO array"),
    pytest.param(sp.lil_matrix, id="LIL"),
    pytest.param(sp.dok_array, id="DOK"),
    pytest.param(lambda b: sp.bsr_matrix(b, blocksize=(3, 5)), id="BSR"),
    pytest.param(lambda b: with_int64_indices(sp.csc_matrix(b)), id="CSC, int64 indices"),
    pytest.param(lambda b: sp.csr_matrix(b, dtype=np.float32), id="CSR of float32"),
    pytest.param(lambda b: sp.csc_matrix(b, dtype=np.int64), id="CSC of int64"),
    pytest.param(lambda b: unsorted(sp.csr_matrix(b)), id="CSR, unsorted"),
    pytest.param(lambda b: unsorted(sp.csc_matrix(b)), id="CSC, unsorted"),
    pytest.param(with_duplicates, id="CSR, duplicates"),
    pytest.param(lambda b: read_only(sp.csc_matrix(b)), id="CSC, read-only"),
])
def test_every_format_and_type_fits_as_the_dense_matrix(convert):
    basis, targets = sparse_problem(3)
    basis = np.round(basis * 4)  # values that float32 and int64 hold exactly
    matrix = convert(basis)
    arrays = [np.array(a, copy=True) for a in (getattr(matrix, name, None)
                                                for name in ("data", "indices", "indptr"))
              if a is not None]
    tolerance = {"tol": 0.01}  # see SETTINGS
    assert_same_fit(fit(matrix, targets, options=tolerance), fit(basis, targets, options=tolerance))
    # What the caller handed over is left as it was, unsorted storage included.
    for before, name in zip(arrays, ("data", "indices", "indptr")):
        np.testing.assert_array_equal(getattr(matrix, name), before, err_msg=name)


def small_csc():
    return sp.csc_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0]]))


def changed(matrix, **arrays):
    for name, change in arrays.items():
        setattr(matrix, name, change(getattr(matrix, name)))
    return matrix


def coo_with_row(row):
    matrix = sp.coo_matrix(small_csc())
    matrix.row = matrix.row.copy()
    matrix.row[0] = row
    return matrix


@pytest.mark.parametrize("matrix, error, message", [
    pytest.param(changed(small_csc(), indices=lambda i: np.where(i == 2, 7, i)), ValueError,
                 "basis: sparse index 7 in column 0 is out of range for a length of 3",
                 id="row index beyond N"),
    pytest.param(changed(sp.csr_matrix(small_csc()), indices=lambda i: np.where(i == 1, -1, i)),
                 ValueError, "sparse index -1 in row 1 is out of range", id="negative column"),
    pytest.param(changed(small_csc(), indptr=lambda p: np.array([0, 2, 1, 5], p.dtype)),
                 ValueError, "must not decrease, nor exceed the 5 stored entries (at column 1)",
                 id="index pointer decreasing"),
    pytest.param(changed(small_csc(), indptr=lambda p: np.array([0, 2, 3, 9], p.dtype)),
                 ValueError, "must not decrease, nor exceed the 5 stored entries (at column 2)",
                 id="index pointer beyond the entries"),
    pytest.param(changed(small_csc(), indptr=lambda p: np.array([1, 2, 3, 5], p.dtype)),
                 ValueError, "must start at 0", id="index pointer not from 0"),
    pytest.param(changed(small_csc(), indptr=lambda p: p[:-1]), ValueError,
                 "must have 4 entries, not 3", id="index pointer too short"),
    pytest.param(changed(small_csc(), data=lambda d: d[:2]), ValueError,
                 "exceed the 2 stored entries", id="values shorter than the indices"),
    pytest.param(coo_with_row(3), ValueError,
                 "sparse row coordinate 3 is out of range for a length of 3", id="COO row"),
    pytest.param(changed(small_csc(), data=lambda d: np.where(d == 3, np.nan, d)), ValueError,
                 "basis must contain only finite values", id="NaN"),
    pytest.param(sp.coo_array(np.ones(3)), RuntimeError, "basis must be 2D", id="1-D"),
])
def test_unusable_sparse_arrays_are_refused(matrix, error, message):
    estimator = kb.Korvane(iterations=3)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        _engine.inference(estimator, matrix, np.ones(3))
    # The estimator is intact: a usable matrix fits afterwards.
    assert _engine.inference(estimator, small_csc(), np.array([1.0, 2.0, 3.0]))["n_iter"] >= 1
