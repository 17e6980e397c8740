"""Both estimators as scikit-learn components: pickling, model selection, pipelines, pandas input,
and errors in scikit-learn's words."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils._param_validation import InvalidParameterError

from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor
from korvane.datasets import make_sinc_regression, make_two_class_mixture

SINC_X, SINC_Y = make_sinc_regression(80, noise=0.1, random_state=1)
MIXTURE_X, MIXTURE_LABELS = make_two_class_mixture(80, random_state=2)
QUERIES = np.linspace(-1.0, 1.0, 14).reshape(7, 2)


def regression_outputs(model, X):
    return model.predict(X, return_std=True)


def classification_outputs(model, X):
    return model.predict(X), model.predict_proba(X), model.decision_function(X)


CASES = {
    "regressor": (RelevanceVectorRegressor(gamma=0.1), SINC_X, SINC_Y, regression_outputs),
    "classifier": (RelevanceVectorClassifier(gamma=5.0), MIXTURE_X, MIXTURE_LABELS,
                   classification_outputs),
    "three classes": (RelevanceVectorClassifier(kernel=None), MIXTURE_X,
                      np.digitize(MIXTURE_X[:, 0], [-0.5, 0.0]), classification_outputs),
}


@pytest.mark.parametrize("case", list(CASES))
def test_pickling_round_trip_predicts_identically(case):
    estimator, X, y, outputs = CASES[case]
    model = clone(estimator).fit(X, y)
    queries = X[::5] + 0.01
    restored = pickle.loads(pickle.dumps(model))
    for expected, actual in zip(outputs(model, queries), outputs(restored, queries)):
        np.testing.assert_array_equal(actual, expected)


def test_grid_search_picks_the_kernel_width_of_the_data():
    # sinc is well described by Gaussians of width about 2, that is gamma about 0.1.
    search = GridSearchCV(RelevanceVectorRegressor(), {"gamma": [0.001, 0.1, 10.0]}, cv=3)
    search.fit(SINC_X, SINC_Y)
    assert search.best_params_ == {"gamma": 0.1}
    assert search.best_estimator_._gamma == 0.1
    assert search.best_score_ > 0.8


def test_pipeline_scales_the_features_and_passes_return_std_through():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(120, 2)) * [1000.0, 0.001]  # gamma="scale" would see only one feature
    y = np.sin(X[:, 0] / 1000.0) + np.cos(X[:, 1] / 0.001) + 0.05 * rng.normal(size=120)
    pipeline = make_pipeline(StandardScaler(), RelevanceVectorRegressor()).fit(X[:80], y[:80])

    assert pipeline.score(X[80:], y[80:]) > 0.9
    mean, std = pipeline.predict(X[80:], return_std=True)
    np.testing.assert_array_equal(mean, pipeline.predict(X[80:]))
    assert np.all(std > 0)


@pytest.mark.parametrize("case", ["regressor", "classifier"])
def test_pandas_input_records_and_checks_the_feature_names(case):
    estimator, X, y, outputs = CASES[case]
    names = [f"input {i}" for i in range(X.shape[1])]
    frame = pd.DataFrame(X, columns=names)
    model = clone(estimator).fit(frame, pd.Series(y))
    reference = clone(estimator).fit(X, y)

    np.testing.assert_array_equal(model.feature_names_in_, names)
    for expected, actual in zip(outputs(reference, X[:5]), outputs(model, frame.iloc[:5])):
        np.testing.assert_array_equal(actual, expected)
    with pytest.raises(ValueError, match="feature names should match"):
        model.predict(frame.iloc[:5].rename(columns={names[0]: "renamed"}))


def with_value(array, index, value):
    changed = np.array(array, dtype=float)
    changed[index] = value
    return changed


@pytest.mark.parametrize("estimator, X, y, error, message", [
    pytest.param(RelevanceVectorRegressor(), with_value(SINC_X, (3, 0), np.nan), SINC_Y,
                 ValueError, "Input X contains NaN", id="NaN in X"),
    pytest.param(RelevanceVectorRegressor(), SINC_X, with_value(SINC_Y, 4, np.inf),
                 ValueError, "Input y contains infinity", id="infinity in y"),
    pytest.param(RelevanceVectorClassifier(), with_value(MIXTURE_X, (0, 1), -np.inf),
                 MIXTURE_LABELS, ValueError, "Input X contains infinity", id="infinity in X"),
    pytest.param(RelevanceVectorClassifier(), MIXTURE_X, with_value(MIXTURE_LABELS, 2, np.nan),
                 ValueError, "Input y contains NaN", id="NaN label"),
    pytest.param(RelevanceVectorClassifier(), MIXTURE_X, np.ones(len(MIXTURE_X)), ValueError,
                 "The number of classes has to be greater than one; got 1 class", id="one class"),
    pytest.param(RelevanceVectorClassifier(), MIXTURE_X, MIXTURE_X[:, 0], ValueError,
                 "Unknown label type: continuous", id="continuous labels"),
    pytest.param(RelevanceVectorRegressor(fixed_noise=True), SINC_X, SINC_Y, ValueError,
                 "fixed_noise=True requires a noise_std", id="fixed noise without a value"),
    pytest.param(RelevanceVectorRegressor(kernel="gaussian"), SINC_X, SINC_Y,
                 InvalidParameterError, "The 'kernel' parameter", id="unknown kernel"),
    pytest.param(RelevanceVectorClassifier(gamma=0.0), MIXTURE_X, MIXTURE_LABELS,
                 InvalidParameterError, "The 'gamma' parameter", id="zero gamma"),
    pytest.param(RelevanceVectorRegressor(max_iter=2**31), SINC_X, SINC_Y,
                 InvalidParameterError, "The 'max_iter' parameter", id="max_iter beyond int32"),
    pytest.param(RelevanceVectorRegressor(kernel="precomputed"), SINC_X, SINC_Y, ValueError,
                 r"Precomputed metric requires shape", id="precomputed matrix not square"),
    pytest.param(RelevanceVectorRegressor(calibration_folds=10), SINC_X[:6], SINC_Y[:6],
                 ValueError, r"Cannot have number of splits n_splits=10 greater than the number "
                 r"of samples: n_samples=6", id="more calibration folds than rows"),
    pytest.param(RelevanceVectorRegressor(calibration_folds=2), SINC_X[:3], SINC_Y[:3],
                 ValueError, r"calibration_folds=2 leaves 1 of n_samples=3 to fit a fold on",
                 id="a calibration fold of one row"),
    pytest.param(RelevanceVectorRegressor(), SINC_X * 1e200, SINC_Y, ValueError,
                 r"rbf kernel of X holds values that are not finite although X is finite.*"
                 r"Scale X", id="kernel of large inputs overflows"),
    pytest.param(RelevanceVectorClassifier(kernel="poly", gamma=1.0), MIXTURE_X * 1e120,
                 MIXTURE_LABELS, ValueError, r"poly kernel of X holds values that are not "
                 r"finite", id="polynomial kernel overflows"),
])
def test_fit_refuses_unusable_input(estimator, X, y, error, message):
    with pytest.raises(error, match=message), np.errstate(over="ignore", invalid="ignore"):
        estimator.fit(X, y)


@pytest.mark.parametrize("estimator, X, y", [
    (RelevanceVectorRegressor(), SINC_X, SINC_Y),
    (RelevanceVectorClassifier(), MIXTURE_X, MIXTURE_LABELS),
])
def test_a_kernel_too_large_for_memory_names_its_size_and_the_ways_out(estimator, X, y,
                                                                        monkeypatch):
    from korvane import _fit_steps

    def out_of_memory(*args, **kwargs):
        raise MemoryError("Unable to allocate")

    monkeypatch.setattr(_fit_steps, "kernel_values", out_of_memory)
    n = len(y)
    with pytest.raises(MemoryError, match=rf"{n} x {n} matrix of .* GiB.*kernel=None.*"
                                          r"dask\.array"):
        estimator.fit(X, y)


@pytest.mark.parametrize("estimator, X, y", [
    (RelevanceVectorRegressor(), SINC_X, SINC_Y),
    (RelevanceVectorClassifier(), MIXTURE_X, MIXTURE_LABELS),
])
def test_prediction_needs_a_fit_on_inputs_of_the_same_width(estimator, X, y):
    methods = [name for name in ("predict", "predict_proba", "decision_function")
               if hasattr(estimator, name)]
    for name in methods:
        with pytest.raises(NotFittedError):
            getattr(estimator, name)(X)
    estimator.fit(X, y)
    wider = np.hstack([X, X])
    for name in methods:
        with pytest.raises(ValueError, match=f"X has {wider.shape[1]} features, but "
                                             f"{type(estimator).__name__} is expecting "
                                             f"{X.shape[1]} features as input"):
            getattr(estimator, name)(wider)
