"""The data sets of the model-quality table: training and held-out samples, and what is known of
the truth behind them.

Every function returns a dict with ``X``, ``y`` (training), ``X_test``, ``y_test`` (held out)
and, where the data are synthetic, ``truth_test`` (the noise-free targets of the held-out rows)
and ``relevant`` (the indices of the features that carry weight); or, instead of the held-out
rows, ``cv_folds``: the number of folds of a cross-validation over all rows.
"""

import numpy as np
from sklearn.datasets import (load_breast_cancer, load_diabetes, load_digits, load_iris,
                              load_wine, make_classification, make_friedman1, make_friedman2,
                              make_friedman3)
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from korvane.datasets import make_sinc_regression, make_two_class_mixture, sinc
from mass_data import pima, ripley

SEED, TEST_SEED = 0, 1
N_TEST = 2000


def standardised(data):
    """The same data with the features scaled to zero mean and unit variance on the training
    rows."""
    scaler = StandardScaler().fit(data["X"])
    return {**data, "X": scaler.transform(data["X"]), "X_test": scaler.transform(data["X_test"])}


def sparse_linear(n_samples, n_features, n_relevant, noise, correlation=0.0):
    """Gaussian features of which a few carry weight; with ``correlation``, every pair of
    features is correlated that much."""
    rng = np.random.default_rng(SEED)

    def features(n):
        independent = rng.standard_normal((n, n_features))
        shared = rng.standard_normal((n, 1))
        return np.sqrt(1.0 - correlation) * independent + np.sqrt(correlation) * shared

    X, X_test = features(n_samples), features(N_TEST)
    relevant = np.sort(rng.choice(n_features, n_relevant, replace=False))
    weights = np.zeros(n_features)
    weights[relevant] = rng.choice([-1.0, 1.0], n_relevant) * rng.uniform(0.5, 2.0, n_relevant)
    truth, truth_test = X @ weights, X_test @ weights
    return {"X": X, "y": truth + noise * rng.standard_normal(n_samples), "X_test": X_test,
            "y_test": truth_test + noise * rng.standard_normal(N_TEST),
            "truth_test": truth_test, "relevant": relevant}


def friedman(generator, n_samples, noise):
    X, y = generator(n_samples, noise=noise, random_state=SEED)
    X_test, y_test = generator(N_TEST, noise=noise, random_state=TEST_SEED)
    _, truth_test = generator(N_TEST, noise=0.0, random_state=TEST_SEED)
    return {"X": X, "y": y, "X_test": X_test, "y_test": y_test, "truth_test": truth_test}


def diabetes():
    X, y = load_diabetes(return_X_y=True)
    X, X_test, y, y_test = train_test_split(X, y, test_size=0.3, random_state=SEED)
    return {"X": X, "y": y, "X_test": X_test, "y_test": y_test}


def diabetes_cross_validated():
    """All 442 rows, to be scored by a 10-fold cross-validation."""
    X, y = load_diabetes(return_X_y=True)
    return {"X": X, "y": y, "cv_folds": 10}


def sinc_regression(n_samples):
    X, y = make_sinc_regression(n_samples, noise=0.1, random_state=SEED)
    X_test, y_test = make_sinc_regression(N_TEST, noise=0.1, random_state=TEST_SEED)
    return {"X": X, "y": y, "X_test": X_test, "y_test": y_test, "truth_test": sinc(X_test[:, 0])}


def two_class_mixture(n_samples):
    X, y = make_two_class_mixture(n_samples, random_state=SEED)
    X_test, y_test = make_two_class_mixture(N_TEST, random_state=TEST_SEED)
    return {"X": X, "y": y, "X_test": X_test, "y_test": y_test}


def twenty_features(n_samples):
    """make_classification's binary problem of 20 features, 10 informative, 5 % of the labels
    flipped: many functions kept, where the two-dimensional mixtures keep a handful."""
    X, y = make_classification(n_samples=n_samples + N_TEST, n_features=20, n_informative=10,
                               flip_y=0.05, random_state=SEED)
    return {"X": X[:n_samples], "y": y[:n_samples], "X_test": X[n_samples:],
            "y_test": y[n_samples:]}


def held_out(loader):
    X, y = loader(return_X_y=True)
    X, X_test, y, y_test = train_test_split(X, y, test_size=0.3, random_state=SEED, stratify=y)
    return {"X": X, "y": y, "X_test": X_test, "y_test": y_test}


# name -> (task, how korvane fits it, the data); "features" fits RelevanceVectorRegressor with
# kernel=None beside ARDRegression and LassoCV, "kernel" with its default RBF kernel beside a
# Gaussian process with the same kernel.
REGRESSION = {
    "sparse 500 x 200, 10 true": ("features", lambda: sparse_linear(500, 200, 10, 0.5)),
    "sparse 300 x 600, 10 true": ("features", lambda: sparse_linear(300, 600, 10, 0.5)),
    "sparse 500 x 200, correlated": ("features",
                                     lambda: sparse_linear(500, 200, 10, 0.5, correlation=0.5)),
    "sparse 5000 x 1000, 20 true": ("features", lambda: sparse_linear(5000, 1000, 20, 0.1)),
    "diabetes, features (10-fold CV)": ("features", diabetes_cross_validated),
    "friedman1 n=300": ("kernel", lambda: friedman(make_friedman1, 300, 1.0)),
    "friedman1 n=300, standardised": (
        "kernel", lambda: standardised(friedman(make_friedman1, 300, 1.0))),
    "friedman1 n=1000, standardised": (
        "kernel", lambda: standardised(friedman(make_friedman1, 1000, 1.0))),
    "friedman2 n=300": ("kernel", lambda: friedman(make_friedman2, 300, 125.0)),
    "friedman2 n=300, standardised": (
        "kernel", lambda: standardised(friedman(make_friedman2, 300, 125.0))),
    "friedman3 n=300": ("kernel", lambda: friedman(make_friedman3, 300, 0.1)),
    "friedman3 n=300, standardised": (
        "kernel", lambda: standardised(friedman(make_friedman3, 300, 0.1))),
    "diabetes": ("kernel", diabetes),
    "diabetes, standardised": ("kernel", lambda: standardised(diabetes())),
    "sinc n=100": ("kernel", lambda: sinc_regression(100)),
    "sinc n=1000": ("kernel", lambda: sinc_regression(1000)),
}

CLASSIFICATION = {
    "two-class mixture n=250": lambda: two_class_mixture(250),
    "two-class mixture n=1000": lambda: two_class_mixture(1000),
    "two-class mixture n=2000": lambda: two_class_mixture(2000),
    "Ripley's synthetic data": ripley,
    "Ripley's synthetic data, standardised": lambda: standardised(ripley()),
    "Pima": pima,
    "Pima, standardised": lambda: standardised(pima()),
    "20 features n=2000, standardised": lambda: standardised(twenty_features(2000)),
    "breast cancer, standardised": lambda: standardised(held_out(load_breast_cancer)),
    "wine, standardised": lambda: standardised(held_out(load_wine)),
    "iris, standardised": lambda: standardised(held_out(load_iris)),
    "digits": lambda: held_out(load_digits),
    "digits, standardised": lambda: standardised(held_out(load_digits)),
}
