"""Fits of korvane's built-in examples, with what each fit kept and how well it did."""

import time

import numpy as np

from korvane import Korvane, Likelihood
from korvane.datasets import make_sinc_regression, make_two_class_mixture, rbf_basis, sinc


def timed_inference(estimator, basis, targets):
    start = time.perf_counter()
    fit = estimator.inference(basis, targets)
    return fit, time.perf_counter() - start


def regression_demo():
    """Noisy sin(x)/x, 100 points, Gaussian RBF basis centred on the inputs."""
    width = 2.0
    x, y = make_sinc_regression(100, noise=0.1, seed=0)
    fit, seconds = timed_inference(Korvane(likelihood=Likelihood.Gaussian), rbf_basis(x, x, width), y)

    grid = np.linspace(-10.0, 10.0, 1001)
    prediction = rbf_basis(grid, x[fit["relevant_idx"]], width) @ fit["mean"]
    rmse = np.sqrt(np.mean((prediction - sinc(grid)) ** 2))

    print("Regression: noisy sinc, 100 points, RBF width 2")
    print(f"  relevant vectors:        {len(fit['relevant_idx'])} of {x.size}")
    print(f"  test RMSE (noise-free):  {rmse:.4f}")
    print(f"  noise std estimate:      {fit['beta'] ** -0.5:.4f} (true 0.1)")
    print(f"  log marginal likelihood: {fit['log_marginal_likelihood_trace'][-1]:.4f}")
    print(f"  iterations:              {fit['n_iter']} (status {fit['status']})")
    print(f"  fit time:                {seconds * 1e3:.1f} ms")


def classification_demo():
    """Two overlapping classes in the plane, 250 training and 1000 test points, RBF basis plus a
    bias column, beside a support vector classifier on the same data."""
    from sklearn.svm import SVC

    width = 0.3
    x, labels = make_two_class_mixture(250, seed=0)
    x_test, labels_test = make_two_class_mixture(1000, seed=100)
    estimator = Korvane(likelihood=Likelihood.Bernoulli, use_bias=True)
    fit, seconds = timed_inference(estimator, rbf_basis(x, x, width), labels)

    design = np.hstack([rbf_basis(x_test, x, width), np.ones((len(x_test), 1))])
    error = np.mean((design[:, fit["relevant_idx"]] @ fit["mean"] > 0) != (labels_test == 1))

    start = time.perf_counter()
    svc = SVC(kernel="rbf", gamma=1 / (2 * width**2)).fit(x, labels)
    svc_seconds = time.perf_counter() - start
    svc_error = np.mean(svc.predict(x_test) != labels_test)

    print("Classification: two Gaussian mixtures, 250 training / 1000 test points, RBF width 0.3")
    print(f"  relevant vectors:        {len(fit['relevant_idx'])} (bias included)")
    print(f"  test error:              {error:.1%}")
    print(f"  fit time:                {seconds * 1e3:.1f} ms")
    print(f"  SVC support vectors:     {svc.n_support_.sum()}")
    print(f"  SVC test error:          {svc_error:.1%}")
    print(f"  SVC fit time:            {svc_seconds * 1e3:.1f} ms")


def main():
    regression_demo()
    print()
    classification_demo()


if __name__ == "__main__":
    main()
