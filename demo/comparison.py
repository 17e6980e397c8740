"""The demo's two problems, each fitted by korvane and by scikit-learn's peers on the same data and
kernel, with the fit times and scores the demo prints."""

import time
from typing import Callable, NamedTuple

import numpy as np
from sklearn.base import clone
from sklearn.linear_model import ARDRegression
from sklearn.metrics import accuracy_score, brier_score_loss, log_loss, root_mean_squared_error
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer
from sklearn.svm import SVC, SVR

from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor
from korvane.datasets import make_sinc_regression, make_two_class_mixture, sinc

# Gaussian kernels of width 2 for the sinc curve and 0.3 for the two classes:
# gamma = 1 / (2 width^2).
SINC_GAMMA = 1 / (2 * 2.0**2)
MIXTURE_GAMMA = 1 / (2 * 0.3**2)
# Fits are timed as the best of a few, which is what the machine can do rather than its noise;
# slow fits are not repeated once they have taken a second in all.
TIMING_REPEATS = 3
TIMING_BUDGET_SECONDS = 1.0


class Contender(NamedTuple):
    """One model in a comparison: how to build it and how to count what it keeps."""

    name: str
    estimator: object
    vectors_kept: Callable


class Result(NamedTuple):
    """What a contender fitted on the training data kept, its best fit time and its test scores."""

    name: str
    fit_seconds: float
    vectors_kept: int
    scores: dict


class Problem(NamedTuple):
    """One problem and what every contender made of it."""

    description: str
    results: list


def timed_fit(estimator, X, y):
    """The estimator fitted on (X, y), and its shortest fit time in seconds."""
    seconds = []
    while len(seconds) < TIMING_REPEATS and sum(seconds) < TIMING_BUDGET_SECONDS:
        fitted = clone(estimator)
        start = time.perf_counter()
        fitted.fit(X, y)
        seconds.append(time.perf_counter() - start)
    return fitted, min(seconds)


def compete(contenders, X_train, y_train, X_test, y_test, score):
    """Fit every contender and score it on the test data with ``score(estimator, X, y) -> dict``."""
    results = []
    for contender in contenders:
        fitted, seconds = timed_fit(contender.estimator, X_train, y_train)
        results.append(Result(contender.name, seconds, contender.vectors_kept(fitted),
                              score(fitted, X_test, y_test)))
    return results


def on_rbf_basis(estimator, X_train, gamma):
    """``estimator`` fitted on the Gaussian kernel centred on the training inputs: the basis a
    relevance vector machine chooses from, handed to a linear model as its features."""
    basis = FunctionTransformer(rbf_kernel, kw_args={"Y": X_train, "gamma": gamma})
    return make_pipeline(basis, estimator)


def regression_problem():
    """Noisy sin(x)/x; the error is measured against the noise-free curve on a fine grid."""
    X_train, y = make_sinc_regression(100, noise=0.1, random_state=0)
    X_test = np.linspace(-10.0, 10.0, 1001)[:, None]
    contenders = [
        Contender("RelevanceVectorRegressor", RelevanceVectorRegressor(gamma=SINC_GAMMA),
                  lambda fitted: len(fitted.relevant_indices_)),
        Contender("ARDRegression, same basis",
                  on_rbf_basis(ARDRegression(), X_train, SINC_GAMMA),
                  lambda fitted: np.count_nonzero(fitted[-1].coef_)),
        Contender("SVR", SVR(gamma=SINC_GAMMA), lambda fitted: len(fitted.support_)),
    ]

    def score(estimator, X, y):
        return {"RMSE": root_mean_squared_error(y, estimator.predict(X))}

    y_test = sinc(X_test[:, 0])
    return Problem("Regression: noisy sinc, 100 points, Gaussian kernel of width 2; "
                   "RMSE against the noise-free curve",
                   compete(contenders, X_train, y, X_test, y_test, score))


def classification_problem():
    """Two overlapping classes in the plane; scores on a test set large enough to judge the
    calibration of the probabilities."""
    X_train, y_train = make_two_class_mixture(250, random_state=0)
    X_test, y_test = make_two_class_mixture(5000, random_state=1)
    contenders = [
        Contender("RelevanceVectorClassifier", RelevanceVectorClassifier(gamma=MIXTURE_GAMMA),
                  lambda fitted: len(fitted.relevant_indices_)),
        Contender("SVC(probability=True)",
                  SVC(gamma=MIXTURE_GAMMA, probability=True, random_state=0),
                  lambda fitted: len(fitted.support_)),
    ]

    def score(estimator, X, y):
        probability = estimator.predict_proba(X)[:, 1]
        return {"error": 1.0 - accuracy_score(y, estimator.predict(X)),
                "log-loss": log_loss(y, probability), "Brier": brier_score_loss(y, probability)}

    return Problem("Classification: two-class mixture, 250 training and 5000 test points, "
                   "Gaussian kernel of width 0.3",
                   compete(contenders, X_train, y_train, X_test, y_test, score))
