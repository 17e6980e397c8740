"""The estimators on SciPy sparse inputs: the fit and the predictions of the dense copy, in CSR
and CSC storage, with ``kernel=None`` (the matrix itself the basis, handed to the engine as it
is) and with a kernel evaluated on it."""

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.metrics.pairwise import pairwise_kernels

from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor, _engine
from korvane._augmentation import query_kernel_information, self_similarity

N_SAMPLES, N_FEATURES = 80, 30


def sparse_inputs(seed, n_samples=N_SAMPLES):
    """Inputs with about two thirds of their entries zero, and an all-zero feature."""
    rng = np.random.default_rng(seed)
    shape = (n_samples, N_FEATURES)
    X = rng.normal(size=shape) * (rng.uniform(size=shape) < 0.35)
    X[:, 5] = 0.0
    return X


def regression_targets(X, rng):
    return 2 * X[:, 3] - 1.5 * X[:, 11] + X[:, 20] + 0.1 * rng.normal(size=len(X))


def class_labels(X, rng, n_classes):
    score = X[:, 3] - X[:, 11] + 0.3 * rng.normal(size=len(X))
    return np.digitize(score, np.quantile(score, np.linspace(0, 1, n_classes + 1)[1:-1]))


def predictions(model, X):
    """Everything the fitted model predicts at X."""
    if isinstance(model, RelevanceVectorRegressor):
        return model.predict(X, return_std=True)
    return model.decision_function(X), model.predict_proba(X), model.predict(X)


def gaussian_of_rows(a, b):
    """A kernel called on pairs of rows: 1-D for dense inputs, 1 x D matrices for sparse ones."""
    a, b = (x.toarray().ravel() if sp.issparse(x) else x for x in (a, b))
    return float(np.exp(-0.02 * np.sum((a - b) ** 2)))


CASES = [
    pytest.param(RelevanceVectorRegressor(kernel=None), None, id="regressor, kernel=None"),
    pytest.param(RelevanceVectorRegressor(kernel="rbf", selection="bic", calibration_folds=None,
                                          gamma="scale"),
                 None, id="regressor, rbf, gamma=scale"),
    pytest.param(RelevanceVectorRegressor(calibration_folds=None), None,
                 id="regressor, rbf, per-feature"),
    pytest.param(RelevanceVectorClassifier(kernel=None), 2, id="classifier, kernel=None"),
    pytest.param(RelevanceVectorClassifier(kernel="poly", degree=2, gamma=0.05), 3,
                 id="classifier, poly, three classes"),
]


@pytest.mark.parametrize("storage", [sp.csr_matrix, sp.csc_array])
@pytest.mark.parametrize("estimator, n_classes", CASES)
def test_sparse_inputs_fit_and_predict_as_their_dense_copy(estimator, n_classes, storage):
    rng = np.random.default_rng(4)
    X, X_query = sparse_inputs(0), sparse_inputs(1, n_samples=25)
    y = regression_targets(X, rng) if n_classes is None else class_labels(X, rng, n_classes)
    dense = estimator.__sklearn_clone__().fit(X, y)
    fitted = estimator.__sklearn_clone__().fit(storage(X), y)

    assert len(fitted.relevant_indices_) > 0
    np.testing.assert_array_equal(fitted.relevant_indices_, dense.relevant_indices_)
    # The precisions come from the evidence's fixed point, which magnifies the rounding of the
    # kernel (sparse and dense products round differently) about tenfold.
    for name, rtol in (("coef_", 1e-9), ("intercept_", 1e-9), ("sigma_", 1e-9), ("alpha_", 1e-8)):
        np.testing.assert_allclose(getattr(fitted, name), getattr(dense, name), rtol=rtol,
                                   atol=1e-12, err_msg=name)
    # Queries sparse or dense, the predictions of the dense fit.
    for query in (storage(X_query), X_query):
        for got, expected in zip(predictions(fitted, query), predictions(dense, X_query)):
            np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("storage", [sp.csr_matrix, sp.csc_matrix])
def test_kernel_none_hands_the_engine_the_sparse_matrix(storage, monkeypatch):
    """Nothing on the way densifies the basis: the engine receives compressed storage."""
    received = []
    inference = _engine.inference

    def recording_inference(estimator, basis, targets, **options):
        received.append((sp.issparse(basis), getattr(basis, "format", None), basis.shape))
        return inference(estimator, basis, targets, **options)

    monkeypatch.setattr(_engine, "inference", recording_inference)
    X = sparse_inputs(2)
    matrix = storage(X)
    RelevanceVectorRegressor(kernel=None, calibration_folds=2).fit(
        matrix, regression_targets(X, np.random.default_rng(0)))
    # The fit and each calibration fold's.
    assert received == [(True, matrix.format, X.shape)] + [
        (True, matrix.format, (N_SAMPLES // 2, N_FEATURES))] * 2


@pytest.mark.parametrize("kernel, params", [(gaussian_of_rows, {}), ("rbf", {"gamma": 0.02})])
def test_a_querys_own_function_sees_sparse_queries_as_dense_ones(kernel, params):
    """k(x, x) and the kernel's information from the training rows, which the predictive
    standard deviation adds, for sparse queries and training rows: a callable kernel gets its
    rows as pairwise_kernels passes them."""
    X, X_query = sparse_inputs(0, n_samples=12), sparse_inputs(1, n_samples=7)
    for storage in (sp.csr_matrix, sp.csc_array):
        np.testing.assert_allclose(self_similarity(storage(X_query), kernel, params),
                                   self_similarity(X_query, kernel, params), rtol=1e-12)
        np.testing.assert_allclose(
            query_kernel_information(storage(X_query), storage(X), kernel, params),
            query_kernel_information(X_query, X, kernel, params), rtol=1e-12)


@pytest.mark.parametrize("kernel, params, exact", [
    ("rbf", {"gamma": 0.3}, True), ("laplacian", {"gamma": 0.3}, True),
    ("poly", {"gamma": 0.3, "degree": 3, "coef0": 1.0}, False),
    ("sigmoid", {"gamma": 0.01, "coef0": 0.5}, False), ("linear", {}, False)])
def test_a_querys_self_similarity_is_the_kernels_diagonal(kernel, params, exact):
    """k(x, x) for more queries than one block holds, dense and sparse, against the diagonal
    of the whole kernel matrix; exactly for the kernels of a distance, which take a shortcut."""
    X_query = sparse_inputs(2, n_samples=300)
    diagonal = np.diag(pairwise_kernels(X_query, metric=kernel, **params))
    for queries in (sp.csr_matrix(X_query), X_query):
        found = self_similarity(queries, kernel, params)
        if exact:
            np.testing.assert_array_equal(found, diagonal)
        else:
            np.testing.assert_allclose(found, diagonal, rtol=1e-12)


def test_a_precomputed_kernel_must_be_dense():
    K = sp.csr_matrix(np.eye(6))
    with pytest.raises(TypeError, match="dense data is required"):
        RelevanceVectorRegressor(kernel="precomputed").fit(K, np.arange(6.0))
