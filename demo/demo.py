"""Fits of korvane's built-in examples, with what each fit kept and how well it did."""

import time

import numpy as np

from korvane import Korvane, Likelihood
from korvane.datasets import make_sinc_regression, rbf_basis, sinc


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


def main():
    regression_demo()
    # The two-class example (Likelihood.Bernoulli) goes here.


if __name__ == "__main__":
    main()
