"""A realistic two-class fit: sparse, and as accurate as a support vector classifier."""

import numpy as np
import pytest
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.svm import SVC

from korvane import Korvane, Likelihood
from korvane.datasets import make_two_class_mixture

WIDTH = 0.3
GAMMA = 1 / (2 * WIDTH**2)


@pytest.mark.parametrize("seed", [0, 3])
def test_two_class_fit_is_sparse_and_as_accurate_as_svc(seed):
    x, labels = make_two_class_mixture(250, random_state=seed)
    x_test, labels_test = make_two_class_mixture(1000, random_state=seed + 100)
    estimator = Korvane(likelihood=Likelihood.Bernoulli, use_bias=True)
    fit = estimator.inference(rbf_kernel(x, gamma=GAMMA), labels)

    assert fit["status"] == 0
    assert np.isnan(fit["beta"])
    assert x.shape[0] in fit["relevant_idx"]  # the bias column
    design = np.hstack([rbf_kernel(x_test, x, gamma=GAMMA), np.ones((len(x_test), 1))])
    error = np.mean((design[:, fit["relevant_idx"]] @ fit["mean"] > 0) != (labels_test == 1))

    svc = SVC(kernel="rbf", gamma=GAMMA).fit(x, labels)
    svc_error = np.mean(svc.predict(x_test) != labels_test)
    assert len(fit["relevant_idx"]) * 5 < svc.n_support_.sum()
    assert error <= svc_error + 0.02


def test_fractional_targets_are_accepted():
    # Probabilities in [0, 1] are valid Bernoulli targets, not only hard labels.
    x, labels = make_two_class_mixture(120, random_state=1)
    soft = 0.1 + 0.8 * labels
    fit = Korvane(likelihood=Likelihood.Bernoulli).inference(rbf_kernel(x, gamma=GAMMA), soft)
    assert fit["relevant_idx"].size >= 1
    assert np.all(np.isfinite(fit["mean"]))
