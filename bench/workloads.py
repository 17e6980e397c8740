"""The benchmark's workloads: the data, korvane's fit and its peers' fits on the same data, and a
row of measurements for each. Run as a program it runs one workload and writes its rows as JSON;
the benchmark starts one such process per workload so that each measures memory afresh.

Usage: python bench/workloads.py {kernel-regression,feature-selection,classification} SIZE
       --repeats R --out FILE [--slow]
"""

import argparse
import json
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from scipy.special import expit
from sklearn.linear_model import ARDRegression, LogisticRegression
from sklearn.metrics import log_loss
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.svm import SVC

from _korvane_bindings import Bernoulli, Gaussian, Korvane
from korvane import RelevanceVectorClassifier, _engine
from korvane.datasets import make_sinc_regression, make_two_class_mixture, sinc
from measure import (action_counts, captured_standard_output, numpy_parts, median_seconds,
                     peak_growth_bytes)

SINC_WIDTH = 2.0
MIXTURE_WIDTH = 0.3
SEED, TEST_SEED = 0, 1
# ARDRegression inverts an N x N matrix every iteration: a minute at N = 500, minutes beyond.
ARD_SIZES, ARD_SLOW_SIZES = (500,), (1000,)
ARD_SLOW_NOTE = "not run: about five minutes a fit; `make bench ARGS=--slow` runs it"
FEATURE_COLUMNS, FEATURES_WITH_WEIGHT, FEATURE_NOISE = 1000, 20, 0.1


def rbf_gamma(width):
    """The `gamma` of `rbf_kernel` for Gaussian functions of length scale `width`."""
    return 1.0 / (2.0 * width**2)


def rmse(prediction, truth):
    return float(np.sqrt(np.mean((prediction - truth) ** 2)))


def engine_fit(settings, options):
    """A fit of the engine: ``Korvane(**settings).inference`` when ``options`` is None, else the
    package's private entry with those options."""
    if options is None:
        return lambda basis, targets, **extra: Korvane(**settings, **extra).inference(basis,
                                                                                      targets)
    return lambda basis, targets, **extra: _engine.inference(Korvane(**settings, **extra), basis,
                                                             targets, **options)


def measure_korvane(basis, targets, settings, repeats, options=None):
    """Fits `basis` as given (C order) and measures what the table reports of korvane.

    After a warm-up fit on a corner of the basis, one verbose fit gives the action counts and the
    peak memory for C-ordered input; one fit each of a Fortran-ordered and a float32 copy give
    theirs; then `repeats` timed fits. The fits are :func:`engine_fit`'s.

    Returns
    -------
    dict
        ``fit`` (the result dictionary), ``seconds`` (median), ``counts`` (additions, deletions,
        re-estimations), ``memory`` (peak growth / bytes of the float64 basis for the C, F and
        float32 layouts) and ``memory_exact``.
    """
    fit = engine_fit(settings, options)
    # A first fit loads code and sets up BLAS: a one-off cost that is not the fit's memory.
    corner = slice(0, min(64, len(targets)))
    fit(np.ascontiguousarray(basis[corner, corner]), targets[corner])
    fits = []
    verbose_fit = lambda: fits.append(fit(basis, targets, verbose=True))
    with captured_standard_output() as lines:
        growth_c, exact = peak_growth_bytes(verbose_fit)
    memory = {"C": growth_c / basis.nbytes}
    for layout, convert in (("F", np.asfortranarray), ("float32", lambda a: a.astype(np.float32))):
        converted = convert(basis)
        growth, exact_layout = peak_growth_bytes(lambda: fit(converted, targets))
        memory[layout] = growth / basis.nbytes
        exact = exact and exact_layout
        del converted
    seconds = median_seconds(lambda: fit(basis, targets), repeats)
    return {"fit": fits[0], "seconds": seconds, "counts": action_counts(lines), "memory": memory,
            "memory_exact": exact}


def row_of(workload, basis, model, **figures):
    """A row of the table: which workload, at which size, for which model, and its figures."""
    return {"workload": workload, "n_rows": basis.shape[0], "n_columns": basis.shape[1],
            "model": model, **figures}


def korvane_row(workload, basis, measured, numpy_seconds, repeats, model="korvane", **quality):
    fit = measured["fit"]
    return row_of(workload, basis, model, repeats=repeats, seconds=measured["seconds"],
                  n_iter=fit["n_iter"], iteration_limit=fit["status"] == 1,
                  kept=len(fit["relevant_idx"]), **measured["counts"], memory=measured["memory"],
                  memory_exact=measured["memory_exact"], numpy_seconds=numpy_seconds,
                  time_over_numpy=measured["seconds"] / numpy_seconds, **quality)


def peer_row(workload, basis, model, seconds, repeats, korvane_seconds, **figures):
    """A peer's row; ``korvane_seconds`` is the fit time of korvane's row, or a list of those of
    its rows in table order."""
    ratios = [ours / seconds for ours in np.atleast_1d(korvane_seconds)]
    return row_of(workload, basis, model, repeats=repeats, seconds=seconds,
                  korvane_over_peer=ratios if len(ratios) > 1 else ratios[0], **figures)


def timed_fit(make_and_fit, repeats):
    """Median seconds of `make_and_fit()` and the estimator of its last call."""
    fitted = []
    seconds = median_seconds(lambda: fitted.append(make_and_fit()), repeats)
    return seconds, fitted[-1]


def gaussian_numpy_seconds(basis, measured):
    """(additions + 3) products `basis.T @ v` and one sweep of the gains per iteration."""
    parts = numpy_parts(basis, measured["fit"]["relevant_idx"])
    return ((measured["counts"]["added"] + 3) * parts["product"]
            + measured["fit"]["n_iter"] * parts["sweep"])


def ard_fit(basis, targets):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return ARDRegression(fit_intercept=False).fit(basis, targets)


def kernel_regression(size, repeats, slow):
    """Noisy sinc, RBF functions centred on the N inputs; RMSE against the noise-free curve."""
    workload = "regression, kernel basis"
    X, y = make_sinc_regression(size, noise=0.1, random_state=SEED)
    basis = rbf_kernel(X, X, gamma=rbf_gamma(SINC_WIDTH))
    grid = np.linspace(-10.0, 10.0, 1000)
    test_basis = rbf_kernel(grid[:, None], X, gamma=rbf_gamma(SINC_WIDTH))

    measured = measure_korvane(basis, y, {"likelihood": Gaussian}, repeats)
    fit = measured["fit"]
    prediction = test_basis[:, fit["relevant_idx"]] @ fit["mean"]
    rows = [korvane_row(workload, basis, measured, gaussian_numpy_seconds(basis, measured),
                        repeats, test_rmse=rmse(prediction, sinc(grid)))]
    if size in ARD_SIZES or (slow and size in ARD_SLOW_SIZES):
        seconds, ard = timed_fit(lambda: ard_fit(basis, y), 1)
        rows.append(peer_row(workload, basis, "ARDRegression", seconds, 1, measured["seconds"],
                             test_rmse=rmse(ard.predict(test_basis), sinc(grid)),
                             kept=int(np.count_nonzero(ard.coef_))))
    elif size in ARD_SLOW_SIZES:
        rows.append(row_of(workload, basis, "ARDRegression", note=ARD_SLOW_NOTE))
    return rows


def feature_selection(size, repeats, slow):
    """N rows of C standard Gaussian features, of which a few carry weight; the rest is noise."""
    workload = "regression, feature selection"
    rng = np.random.default_rng(SEED)
    features = rng.standard_normal((size, FEATURE_COLUMNS))
    test_features = rng.standard_normal((1000, FEATURE_COLUMNS))
    relevant = rng.choice(FEATURE_COLUMNS, FEATURES_WITH_WEIGHT, replace=False)
    weights = np.zeros(FEATURE_COLUMNS)
    signs = rng.choice([-1.0, 1.0], relevant.size)
    weights[relevant] = signs * rng.uniform(0.5, 1.5, relevant.size)
    y = features @ weights + rng.normal(0.0, FEATURE_NOISE, size)
    truth = test_features @ weights

    def selection(kept):
        found = np.intersect1d(kept, relevant).size
        return {"true_found": found, "false_kept": len(kept) - found}

    measured = measure_korvane(features, y, {"likelihood": Gaussian}, repeats)
    fit = measured["fit"]
    prediction = test_features[:, fit["relevant_idx"]] @ fit["mean"]
    numpy_seconds = gaussian_numpy_seconds(features, measured)
    rows = [korvane_row(workload, features, measured, numpy_seconds, repeats,
                        test_rmse=rmse(prediction, truth), **selection(fit["relevant_idx"]))]
    seconds, ard = timed_fit(lambda: ard_fit(features, y), 1)
    kept = np.flatnonzero(ard.coef_)
    rows.append(peer_row(workload, features, "ARDRegression", seconds, 1, measured["seconds"],
                         test_rmse=rmse(ard.predict(test_features), truth), kept=kept.size,
                         **selection(kept)))
    return rows


def moderated_probabilities(test_basis, fit):
    """Probability of class 1 under a binary fit's Laplace posterior: the logistic of the mean
    activation m shrunk by its variance s^2, m / sqrt(1 + pi s^2 / 8)."""
    kept = np.column_stack([test_basis, np.ones(len(test_basis))])[:, fit["relevant_idx"]]
    variance = np.einsum("ij,jk,ik->i", kept, fit["covariance"], kept)
    return expit(kept @ fit["mean"] / np.sqrt(1.0 + np.pi / 8.0 * variance))


def classification(size, repeats, slow):
    """Two overlapping mixtures in the plane, RBF functions centred on the N points plus a bias;
    error and log-loss on a separate test sample. korvane fits the engine with either search of
    the posterior mode, and as RelevanceVectorClassifier, which also builds its basis."""
    workload = "classification"
    gamma = rbf_gamma(MIXTURE_WIDTH)
    x, labels = make_two_class_mixture(size, random_state=SEED)
    x_test, test_labels = make_two_class_mixture(2000, random_state=TEST_SEED)
    basis = rbf_kernel(x, x, gamma=gamma)
    test_basis = rbf_kernel(x_test, x, gamma=gamma)

    def quality(predicted, probabilities):
        return {"test_error": float(np.mean(predicted != test_labels)),
                "test_log_loss": float(log_loss(test_labels, probabilities, labels=[0, 1]))}

    settings = {"likelihood": Bernoulli, "use_bias": True}
    rows, korvane_seconds = [], []
    for model, options in (("korvane", None),
                           ("korvane, Newton search", {"mode_search": "newton"})):
        measured = measure_korvane(basis, labels, settings, repeats, options)
        fit = measured["fit"]
        parts = numpy_parts(basis, fit["relevant_idx"])
        probabilities = moderated_probabilities(test_basis, fit)
        rows.append(korvane_row(workload, basis, measured,
                                fit["n_iter"] * parts["weighted_product"], repeats, model,
                                **quality(probabilities > 0.5, probabilities)))
        korvane_seconds.append(measured["seconds"])

    # Every row a candidate, as in the engine's fits above (beyond 1000 rows the default draws
    # centres instead).
    seconds, classifier = timed_fit(
        lambda: RelevanceVectorClassifier(gamma=gamma, candidates=size).fit(x, labels), repeats)
    rows.append(row_of(workload, basis, "RelevanceVectorClassifier", repeats=repeats,
                       seconds=seconds, n_iter=int(classifier.n_iter_[0]),
                       iteration_limit=not classifier.converged_[0],
                       kept=len(classifier.relevant_indices_) + 1,
                       **quality(classifier.predict(x_test),
                                 classifier.predict_proba(x_test)[:, 1])))
    korvane_seconds.append(seconds)

    seconds, svc = timed_fit(lambda: SVC(probability=True, gamma=gamma).fit(x, labels), repeats)
    rows.append(peer_row(workload, basis, "SVC(probability=True)", seconds, repeats,
                         korvane_seconds,
                         **quality(svc.predict(x_test), svc.predict_proba(x_test)[:, 1]),
                         kept=int(svc.n_support_.sum())))
    seconds, logistic = timed_fit(
        lambda: LogisticRegression(penalty="l1", solver="liblinear").fit(basis, labels), repeats)
    rows.append(peer_row(workload, basis, "LogisticRegression(L1)", seconds, repeats,
                         korvane_seconds, **quality(logistic.predict(test_basis),
                                                    logistic.predict_proba(test_basis)[:, 1]),
                         kept=int(np.count_nonzero(logistic.coef_))))
    return rows


WORKLOADS = {"kernel-regression": kernel_regression, "feature-selection": feature_selection,
             "classification": classification}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("workload", choices=WORKLOADS)
    parser.add_argument("size", type=int)
    parser.add_argument("--repeats", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--slow", action="store_true")
    args = parser.parse_args()
    rows = WORKLOADS[args.workload](args.size, args.repeats, args.slow)
    with open(args.out, "w") as out:
        json.dump(rows, out, default=int)


if __name__ == "__main__":
    main()
