"""The Dask column source against NumPy on the same basis: every request, on a two-process
cluster and on local threads, for bases chunked every way the source accepts, what each
request costs in rounds and bytes, and what a whole fit costs in rounds."""

import re
import subprocess
import sys

import dask.array as da
import numpy as np
import pytest
from sklearn.metrics.pairwise import pairwise_kernels, rbf_kernel

from _korvane_bindings import Korvane
from korvane import _engine
from korvane.dask import DaskColumnSource, kernel_basis
from korvane.datasets import make_sinc_regression

N_SAMPLES, N_COLUMNS, K = 37, 23, 3


@pytest.fixture(params=["cluster", "threads"])
def where(request):
    """The client to hand to the source: the cluster's, or None for local threads."""
    return request.getfixturevalue("client") if request.param == "cluster" else None


def numpy_basis(seed=0):
    return np.random.default_rng(seed).normal(size=(N_SAMPLES, N_COLUMNS))


def inputs(seed=1):
    return np.random.default_rng(seed).normal(size=(N_SAMPLES, 2))


# name -> (the Dask basis, the same basis in NumPy)
BASES = {
    "columns of uneven widths": lambda: (da.from_array(numpy_basis(), chunks=(N_SAMPLES, 5)),
                                         numpy_basis()),
    "rows split across chunks": lambda: (da.from_array(numpy_basis(), chunks=(10, 7)),
                                         numpy_basis()),
    "one chunk, Fortran order": lambda: (da.from_array(np.asfortranarray(numpy_basis())),
                                         numpy_basis()),
    "float32": lambda: (da.from_array(numpy_basis().astype(np.float32), chunks=(20, 6)),
                        numpy_basis().astype(np.float32).astype(np.float64)),
    "rbf kernel built on the workers": lambda: (
        kernel_basis(da.from_array(inputs(), chunks=(9, 2)), kernel="rbf", gamma=0.7),
        pairwise_kernels(inputs(), inputs(), metric="rbf", gamma=0.7)),
    "poly kernel on given centres": lambda: (
        kernel_basis(inputs(), inputs(2)[:N_COLUMNS], kernel="poly", degree=2, gamma=0.5,
                     coef0=1.0),
        pairwise_kernels(inputs(), inputs(2)[:N_COLUMNS], metric="poly", degree=2, gamma=0.5,
                         coef0=1.0)),
}


@pytest.mark.parametrize("name", BASES)
def test_requests_match_numpy(name, where):
    basis, expected = BASES[name]()
    source = DaskColumnSource(basis, client=where)
    rng = np.random.default_rng(3)
    vectors, weights = rng.normal(size=(expected.shape[0], K)), rng.uniform(size=expected.shape[0])

    assert source.shape == expected.shape
    norms, fingerprints = source.measure_columns()
    np.testing.assert_allclose(norms, np.linalg.norm(expected, axis=0), rtol=1e-12)
    assert fingerprints.shape == (expected.shape[1],)
    np.testing.assert_allclose(source.transpose_times(vectors), expected.T @ vectors, rtol=1e-10,
                               atol=1e-12)
    np.testing.assert_allclose(source.transpose_times(vectors[:, 0]), expected.T @ vectors[:, 0],
                               rtol=1e-10, atol=1e-12)
    scales = rng.uniform(0.5, 2.0, size=expected.shape[1])
    products, norms = source.weighted_products(vectors, weights, scales)
    np.testing.assert_allclose(products, expected.T @ vectors, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(norms, ((expected / scales)**2).T @ weights, rtol=1e-10)
    for j in (0, 6, expected.shape[1] - 1):
        np.testing.assert_array_equal(source.column(j), expected[:, j])


def test_each_request_is_one_round_that_moves_only_small_results(client):
    source = DaskColumnSource(da.from_array(numpy_basis(), chunks=(N_SAMPLES, 4)), client=client)
    n_workers = len(client.nthreads())
    vectors, weights, scales = np.ones((N_SAMPLES, K)), np.ones(N_SAMPLES), np.ones(N_COLUMNS)
    traffic = source.traffic
    sent, received = [], []

    def moved():
        sent.append(traffic.bytes_to_workers)
        received.append(traffic.bytes_from_workers)
        return traffic.rounds

    assert moved() == 0
    source.transpose_times(vectors)
    assert moved() == 1
    source.weighted_products(vectors, weights, scales)
    assert moved() == 2
    source.measure_columns()
    source.measure_columns()
    assert moved() == 3
    source.column(9)
    source.column(9)
    assert moved() == 4
    # Each input once per worker, each chunk's scales to its task alone; back only the C-row
    # results, and the column once.
    assert np.diff(sent).tolist() == [vectors.nbytes * n_workers,
                                      (vectors.nbytes + weights.nbytes) * n_workers
                                      + scales.nbytes, 0, 0]
    assert np.diff(received).tolist() == [N_COLUMNS * K * 8, N_COLUMNS * (K + 1) * 8,
                                          N_COLUMNS * 2 * 8, N_SAMPLES * 8]
    assert traffic.calls == {"transpose_times": 1, "weighted_products": 1,
                             "measure_columns": 1, "column": 1}


def test_a_fit_costs_two_rounds_per_addition_and_none_per_deferral(client, capfd):
    # A wide kernel on dense inputs: many chosen additions are nearly collinear with the model.
    X, y = make_sinc_regression(300, noise=0.1, random_state=0)
    basis = rbf_kernel(X, gamma=1 / (2 * 4.0**2))
    source = DaskColumnSource(da.from_array(basis, chunks=(300, 75)), client=client)
    result = _engine.inference(Korvane(use_bias=True, verbose=True), source, y)
    printed = capfd.readouterr().out
    added = int(re.search(r"Added (\d+)", printed).group(1))
    deferrals = int(re.search(r"Alignment deferrals: (\d+)", printed).group(1))

    assert deferrals > 8, "a fetch per deferral would exceed the budget below"
    # A column for each addition (a function added again is fetched once), and one product
    # with the whole basis; the column norms, the targets' products and the bias's products.
    assert source.traffic.calls["column"] <= added
    assert source.traffic.rounds <= 2 * added + 8
    np.testing.assert_array_equal(result["relevant_idx"],
                                  Korvane(use_bias=True).inference(basis, y)["relevant_idx"])


def test_kernel_chunks_stay_on_both_workers(client):
    source = DaskColumnSource(
        kernel_basis(da.from_array(inputs(), chunks=(5, 2)), kernel="rbf", gamma=1.0,
                     ).rechunk({1: 6}),
        client=client)
    holders = client.who_has(source._blocks)
    assert all(holders.values()), "every chunk is held by a worker"
    assert len({worker for workers in holders.values() for worker in workers}) == 2


@pytest.mark.parametrize("value, expected_norm", [
    (np.nan, np.nan),
    (np.inf, np.nan),
    (1e200, 1e200 * np.sqrt(N_SAMPLES)),
    (1e-200, 1e-200 * np.sqrt(N_SAMPLES)),
    (0.0, 0.0),
])
def test_column_norms_of_extreme_columns(value, expected_norm, where):
    basis = numpy_basis()
    basis[:, 4] = value
    if np.isnan(value) or np.isinf(value):
        basis[0, 4] = 1.0  # a column that is finite but for most of its rows
    norms = DaskColumnSource(da.from_array(basis, chunks=(N_SAMPLES, 5)),
                             client=where).measure_columns()[0]
    if np.isnan(expected_norm):
        assert not np.isfinite(norms[4])
    else:
        np.testing.assert_allclose(norms[4], expected_norm, rtol=1e-12)
    np.testing.assert_allclose(np.delete(norms, 4), np.linalg.norm(np.delete(basis, 4, axis=1),
                                                                    axis=0), rtol=1e-12)


@pytest.mark.parametrize("call, error", [
    (lambda source: source.transpose_times(np.ones(N_SAMPLES + 1)), ValueError),
    (lambda source: source.weighted_products(np.ones((N_SAMPLES, 2)), np.ones(3),
                                             np.ones(N_COLUMNS)), ValueError),
    (lambda source: source.weighted_products(np.ones((N_SAMPLES, 2)), np.ones(N_SAMPLES),
                                             np.ones(N_COLUMNS - 1)), ValueError),
    (lambda source: source.column(N_COLUMNS), IndexError),
    (lambda source: source.column(-1), IndexError),
])
def test_misshapen_requests_are_refused(call, error):
    source = DaskColumnSource(da.from_array(numpy_basis(), chunks=(N_SAMPLES, 8)))
    with pytest.raises(error):
        call(source)


@pytest.mark.parametrize("order", ["C", "F"])
def test_identical_columns_get_identical_norms_and_fingerprints(order, where):
    """Copies of one column in chunks of different widths and places, one of them alone."""
    basis = numpy_basis()
    for copy in (1, 9, 10, 22):
        basis[:, copy] = basis[:, 15]
    basis = np.asarray(basis, order=order)
    source = DaskColumnSource(da.from_array(basis, chunks=(N_SAMPLES, (2, 8, 1, 5, 7))),
                              client=where)
    norms, fingerprints = source.measure_columns()
    copies = [1, 9, 10, 15, 22]
    assert len(set(norms[copies])) == 1
    assert len(set(fingerprints[copies])) == 1
    assert len(set(np.delete(fingerprints, copies[1:]))) == N_COLUMNS - len(copies) + 1


def test_a_worker_running_the_chunk_functions_imports_only_numpy_and_dask():
    # What a worker unpickles to run a round: the chunk functions and the shared-input task.
    script = ("import sys, korvane.dask._blocks, korvane.dask._scheduling\n"
              "print(sorted(m for m in ('sklearn', 'scipy', '_korvane_bindings', "
              "'korvane._base', 'korvane._regressor', 'korvane._classifier') "
              "if m in sys.modules))")
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           check=True)
    assert child.stdout.strip() == "[]"
