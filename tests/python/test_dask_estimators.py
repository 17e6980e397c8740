"""The estimators fitted on a dask.array: the same models as in memory, on a cluster of two
worker processes and on local threads, with NumPy attributes that predict, pickle and clone
like any other; the engine's progress lines and Dask's own progress reporting."""

import pickle
import re

import dask
import dask.array as da
import numpy as np
import pytest
from dask.diagnostics import ProgressBar
from sklearn.base import clone
from sklearn.metrics.pairwise import rbf_kernel

from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor
from korvane.datasets import make_sinc_regression

N_SAMPLES = 60


def regression_inputs():
    X, y = make_sinc_regression(N_SAMPLES, noise=0.1, random_state=0)
    return np.column_stack([X, np.cos(X)]), y


def classification_inputs(n_classes=2):
    rng = np.random.default_rng(1)
    labels = rng.integers(n_classes, size=N_SAMPLES)
    centres = np.array([[0.0, 0.0], [1.5, 1.0], [-1.0, 1.5]])[:n_classes]
    return centres[labels] + rng.normal(size=(N_SAMPLES, 2)), np.array(["a", "b", "c"])[labels]


def problem(estimator, kernel):
    """Training data for the estimator, and the X that its kernel setting expects."""
    X, y = (regression_inputs() if isinstance(estimator, RelevanceVectorRegressor)
            else classification_inputs())
    if kernel is None:  # candidates: the inputs and some functions of them
        X = np.column_stack([X, X**2, np.sin(X), X[:, :1] * X[:, 1:]])
    elif kernel == "precomputed":
        X = rbf_kernel(X, gamma=0.5)
    return X, y


def in_column_chunks(X):
    """X as a Dask array whose rows are split too, so that the fit has to rechunk it."""
    return da.from_array(X, chunks=(N_SAMPLES // 3, 25))


def fitted_attributes(model):
    return {name: value for name, value in vars(model).items()
            if name.endswith("_") and not name.startswith("_")}


def tolerance(model):
    """Relative agreement to expect: rounding for a regression; for a classification, the
    posterior-mode search's tolerance, within which products that round differently move each
    mode."""
    return 1e-7 if isinstance(model, RelevanceVectorRegressor) else 1e-5


def assert_same_model(on_dask, in_memory):
    rtol = tolerance(in_memory)
    expected = fitted_attributes(in_memory)
    actual = fitted_attributes(on_dask)
    assert actual.keys() == expected.keys()
    np.testing.assert_array_equal(on_dask.relevant_indices_, in_memory.relevant_indices_)
    np.testing.assert_array_equal(on_dask.n_iter_, in_memory.n_iter_)
    for name, value in expected.items():
        assert not isinstance(actual[name], da.Array), f"{name} is still a Dask array"
        if isinstance(value, dict):  # the width search's record: arrays by key
            assert actual[name].keys() == value.keys()
            for key, entries in value.items():
                np.testing.assert_allclose(actual[name][key], entries, rtol=rtol, err_msg=name)
        elif name == "log_marginal_likelihood_trace_" and isinstance(value, list):
            for a, b in zip(actual[name], value):
                np.testing.assert_allclose(a, b, rtol=rtol)
        elif value is not None and np.asarray(value).dtype.kind == "f":
            np.testing.assert_allclose(actual[name], value, rtol=rtol, atol=1e-9, err_msg=name)
        elif value is not None:
            np.testing.assert_array_equal(actual[name], value, err_msg=name)


ESTIMATORS = {
    "regressor": RelevanceVectorRegressor,
    "classifier": RelevanceVectorClassifier,
}


@pytest.mark.parametrize("kernel", [None, "precomputed", "rbf"])
@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("estimator", list(ESTIMATORS))
def test_cluster_fit_is_the_in_memory_fit(client, estimator, fit_intercept, kernel):
    model = ESTIMATORS[estimator](kernel=kernel, fit_intercept=fit_intercept)
    X, y = problem(model, kernel)
    in_memory = clone(model).fit(X, y)
    with client.as_current():
        on_dask = clone(model).fit(in_column_chunks(X), y)

    assert_same_model(on_dask, in_memory)
    output = "predict" if estimator == "regressor" else "decision_function"
    queries = X[:9]
    np.testing.assert_allclose(getattr(on_dask, output)(queries),
                               getattr(in_memory, output)(queries), rtol=tolerance(model),
                               atol=1e-9)
    restored = pickle.loads(pickle.dumps(on_dask))
    np.testing.assert_array_equal(getattr(restored, output)(queries),
                                  getattr(on_dask, output)(queries))


def test_threads_fit_one_versus_rest_on_one_basis():
    """No client: the threaded scheduler, with one persisted basis for all three classes."""
    X, y = classification_inputs(n_classes=3)
    model = RelevanceVectorClassifier(gamma=0.7)
    in_memory = clone(model).fit(X, y)
    on_dask = clone(model).fit(da.from_array(X, chunks=(25, 2)), da.from_array(y))
    assert_same_model(on_dask, in_memory)
    np.testing.assert_allclose(on_dask.predict_proba(X), in_memory.predict_proba(X),
                               rtol=tolerance(model))


NUMBER = re.compile(r"-?\d+\.?\d*(?:e[-+]?\d+)?")


def progress_lines(text):
    """Lines of engine output, split into their words and their numbers."""
    return [(NUMBER.sub("#", line), [float(n) for n in NUMBER.findall(line)])
            for line in text.splitlines()]


@pytest.mark.parametrize("estimator", list(ESTIMATORS))
def test_verbose_fit_prints_the_engines_lines(client, capfd, estimator):
    model = ESTIMATORS[estimator](verbose=True)
    X, y = problem(model, "rbf")
    clone(model).fit(X, y)
    in_memory = progress_lines(capfd.readouterr().out)
    with client.as_current():
        clone(model).fit(in_column_chunks(X), y)
    on_dask = progress_lines(capfd.readouterr().out)

    assert len(in_memory) > 3
    assert [words for words, _ in on_dask] == [words for words, _ in in_memory]
    for (_, numbers), (_, expected) in zip(on_dask, in_memory):
        np.testing.assert_allclose(numbers, expected, rtol=1e-5, atol=1e-6)


def test_dask_progress_bar_reports_the_rounds(capsys):
    X, y = regression_inputs()
    with ProgressBar(minimum=0, dt=0.01):
        RelevanceVectorRegressor(kernel=None).fit(in_column_chunks(X), y)
    assert "Completed" in capsys.readouterr().out


@pytest.mark.parametrize("X, y, message", [
    (da.ones((N_SAMPLES, 3)), np.ones(N_SAMPLES - 1), "inconsistent numbers of samples"),
    (da.ones(N_SAMPLES), np.ones(N_SAMPLES), "2-D"),
    (da.ones((1, 3)), np.ones(1), "minimum of 2"),
    (da.from_array(np.where(np.eye(N_SAMPLES, 4) > 0, np.nan, 1.0)), np.ones(N_SAMPLES),
     "finite"),
])
def test_bad_dask_input_is_refused_without_computing_it(X, y, message):
    with dask.config.set(scheduler="sync"), pytest.raises(ValueError, match=message):
        RelevanceVectorRegressor(kernel=None).fit(X, y)


def test_a_kernel_that_overflows_on_the_workers_says_so():
    X, y = regression_inputs()
    with dask.config.set(scheduler="sync"), np.errstate(over="ignore", invalid="ignore"), \
            pytest.raises(ValueError, match=r"rbf kernel of X holds values that are not finite "
                                            r"\(X holds some, or the kernel.*Scale X"):
        RelevanceVectorRegressor(gamma="scale", calibration_folds=None).fit(
            in_column_chunks(X * 1e200), y)
