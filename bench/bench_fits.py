"""Fit time and memory of korvane against scikit-learn's peers on the same data.

Regression: noisy sinc with an RBF basis centred on the inputs, against ARDRegression (the
same sparse Bayesian model class, fitted on the same basis). Classification: two Gaussian
mixtures with an RBF basis, against LogisticRegression on the same basis (one penalised fit of
the full design, the floor of what a binary-target fit on it costs) and against SVC (which
builds its kernel from the two input columns itself). Times are medians over repeats, quoted with the ratio peer / korvane measured in
the same run (above 1: korvane is faster). Memory is the peak resident growth during one fit, as
a multiple of the basis matrix's own size (the floor any fit that copies its input must pay).

Run: .venv/bin/python bench/bench_fits.py [--repeats N]
"""

import argparse
import statistics
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import ARDRegression, LogisticRegression
from sklearn.svm import SVC

from korvane import Korvane, Likelihood
from korvane.datasets import make_sinc_regression, make_two_class_mixture, rbf_basis


def median_seconds(fit, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fit()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def peak_growth_bytes(fit):
    """Peak resident memory during fit() above the resident memory before it."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets the peak resident size to the current one
    before = _status_kib("VmRSS")
    fit()
    return (_status_kib("VmHWM") - before) * 1024


def regression_rows(sizes, repeats):
    for n in sizes:
        x, y = make_sinc_regression(n, noise=0.1, seed=0)
        basis = rbf_basis(x, x, 2.0)
        ours = lambda: Korvane().inference(basis, y)
        ard = lambda: ARDRegression(fit_intercept=False).fit(basis, y)
        t_ours = median_seconds(ours, repeats)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            t_peer = median_seconds(ard, 1)  # seconds to minutes a fit: one run is enough
        memory = peak_growth_bytes(ours) / basis.nbytes
        yield f"regression N={n:5d}", t_ours, "ARDRegression", t_peer, memory


def classification_rows(sizes, repeats):
    for n in sizes:
        x, labels = make_two_class_mixture(n, seed=0)
        basis = rbf_basis(x, x, 0.3)
        ours = lambda: Korvane(likelihood=Likelihood.Bernoulli, use_bias=True).inference(basis, labels)
        logistic = lambda: LogisticRegression(max_iter=1000).fit(basis, labels)
        svc = lambda: SVC(gamma=1 / (2 * 0.3**2)).fit(x, labels)
        t_ours = median_seconds(ours, repeats)
        memory = peak_growth_bytes(ours) / basis.nbytes
        yield f"classification N={n:5d}", t_ours, "Logistic", median_seconds(logistic, repeats), memory
        yield f"classification N={n:5d}", t_ours, "SVC", median_seconds(svc, repeats), memory


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    print(f"{'problem':24s} {'korvane':>10s} {'peer':>14s} {'peer time':>10s} {'ratio':>7s} {'memory':>8s}")
    rows = list(regression_rows([100, 300], args.repeats))
    rows += classification_rows([250, 1000], args.repeats)
    for name, t_ours, peer, t_peer, memory in rows:
        print(f"{name:24s} {t_ours * 1e3:8.2f}ms {peer:>14s} {t_peer * 1e3:8.2f}ms "
              f"{t_peer / t_ours:6.1f}x {memory:7.1f}x")


if __name__ == "__main__":
    main()
