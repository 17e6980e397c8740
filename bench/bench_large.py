"""Kernel fits at large N: korvane's estimators at their defaults (1000 random centres beyond 1000
rows) beside scikit-learn's Nystroem pipelines and support vector machines, on friedman1
regression (by default 5 raw features at 10 000 rows beside SVR, and 10 standardised features
at 20 000 and 100 000 rows) and on a binary classification (20 000 rows; the classifier also
with one coefficient per feature, gamma="per-feature"); then how the centres are picked (random
rows against k-means++ seeds) on friedman1; with --every-row, the fit with every training row a
candidate beside the default's, at one size, and the fits on centres drawn with each of a few seeds
at the same coefficients (without calibration folds), which show how much the draw moves the
test RMSE.

For every fit: its time, the growth of the process's peak memory during it, the test error
(RMSE against the noise-free function; error rate and log-loss), the coverage of the regressor's
95 % interval, the functions kept, and the time to predict a million rows. Prints one Markdown
table per workload, and writes them to bench/results/bench_large.json and the tables to
bench/results/bench_large.md, which the documentation includes.

Usage: python bench/bench_large.py [--sizes N ...] [--five-feature-rows N]
       [--classification-rows N] [--no-svc]
       [--components C ...] [--centres-rows N] [--centres C] [--predict-rows N]
       [--every-row N] [--results FILE]
"""

import argparse
import json
import os
import pathlib
import time
import warnings

import numpy as np
from sklearn.cluster import kmeans_plusplus
from sklearn.datasets import make_classification, make_friedman1
from sklearn.kernel_approximation import Nystroem
from sklearn.linear_model import LogisticRegression, RidgeCV
from sklearn.metrics import log_loss
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.pipeline import make_pipeline
from sklearn.svm import SVC, SVR

from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor
from korvane._centres import available_memory
from measure import peak_growth_bytes
from quality import scale_gamma
from report import markdown_table, seconds_text
from run import cpu_model, usable_cores

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "bench_large.json"
GIB = 2**30
SEED, TEST_SEED = 0, 1
TEST_ROWS = 5000
# Prediction is timed on this many rows and scaled to a million.
MILLION = 1_000_000
# Support vector fits cost about N^2: beyond these sizes they would take hours.
SVR_UP_TO, SVC_UP_TO = 20_000, 50_000
# Nystroem + RidgeCV's peak memory is about this many copies of its N x C features (5.75 measured
# at 20 000 x 1024: the features, RidgeCV's centred copy with the intercept column, SciPy's copy
# for the SVD and its U); a pipeline that would not fit in the memory available is not started,
# since the kernel would kill the process (or another one) rather than raise MemoryError.
FEATURE_COPIES = 6
RIDGE_ALPHAS = np.logspace(-6, 3, 10)
FIXED_WIDTH = "RelevanceVectorRegressor(gamma=<its gamma_>)"
# Seeds of the centres drawn beside the every-row fit.
CENTRE_DRAWS = range(5)
PER_FEATURE_CLASSIFIER = 'RelevanceVectorClassifier(gamma="per-feature")'
EVERY_ROW = ("RelevanceVectorRegressor(kernel=\"precomputed\", calibration_folds=None) on the "
             "N x N kernel at its gamma_")

COLUMNS = ("model", "fit time", "peak memory growth", "test RMSE", "coverage 95 %", "kept",
           "predict 1M rows", "predict 1M rows with std")
CLASSIFICATION_COLUMNS = ("model", "fit time", "peak memory growth", "test error",
                          "test log-loss", "kept", "predict_proba 1M rows")


def friedman1_truth(X):
    """The noise-free friedman1 function of raw inputs X."""
    return (10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2
            + 10 * X[:, 3] + 5 * X[:, 4])


def standardised(X, X_test):
    """Both sets scaled by the training rows' mean and standard deviation."""
    mean, std = X.mean(axis=0), X.std(axis=0)
    return (X - mean) / std, (X_test - mean) / std


def friedman1(n_rows, n_features=10, standardise=True):
    X, y = make_friedman1(n_samples=n_rows, n_features=n_features, noise=1.0, random_state=SEED)
    X_test, y_test = make_friedman1(n_samples=TEST_ROWS, n_features=n_features, noise=1.0,
                                    random_state=TEST_SEED)
    truth_test = friedman1_truth(X_test)
    if standardise:
        X, X_test = standardised(X, X_test)
    return {"X": X, "y": y, "X_test": X_test, "y_test": y_test, "truth_test": truth_test}


def classification(n_rows):
    X, y = make_classification(n_samples=n_rows + TEST_ROWS, n_features=20, n_informative=10,
                               flip_y=0.05, random_state=SEED)
    X, X_test = standardised(X[:n_rows], X[n_rows:])
    return {"X": X, "y": y[:n_rows], "X_test": X_test, "y_test": y[n_rows:]}


def nystroem_shortfall(n_rows, n_components):
    """Why a Nystroem pipeline over n_rows would not fit in memory, or None if it would."""
    needed = FEATURE_COPIES * n_rows * n_components * 8
    available = available_memory()
    if available is None or needed <= available:
        return None
    return (f"out of memory: not run, needs about {needed / GIB:.0f} GiB, "
            f"{available / GIB:.0f} GiB available")


def timed_fit(make_model, X, y):
    """The fitted model, its fit time, the growth of the peak memory during the fit, and the
    warnings it gave."""
    outcome = {}

    def fit():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            start = time.perf_counter()
            outcome["model"] = make_model().fit(X, y)
            outcome["seconds"] = time.perf_counter() - start
        outcome["warnings"] = sorted({w.category.__name__ for w in caught})

    growth, exact = peak_growth_bytes(fit)
    return outcome["model"], {"fit_seconds": outcome["seconds"], "peak_growth_bytes": int(growth),
                              "peak_growth_exact": exact, "warnings": outcome["warnings"]}


def seconds_per_million(predict, X_test, n_rows):
    """Seconds `predict` takes on n_rows rows (the test rows repeated), scaled to a million."""
    queries = np.resize(X_test, (n_rows, X_test.shape[1]))
    start = time.perf_counter()
    predict(queries)
    return (time.perf_counter() - start) * MILLION / n_rows


def measure(name, make_model, data, predict_rows, kept, evaluate):
    """One estimator's row: fit, test figures from `evaluate(model, data)`, prediction time
    (none when predict_rows is None); a note instead where it ran out of memory."""
    print(f"  {name} ...", flush=True)
    try:
        model, row = timed_fit(make_model, data["X"], data["y"])
    except MemoryError:
        return {"model": name, "note": "out of memory (MemoryError)"}
    row = {"model": name, **row, "kept": int(kept(model)), **evaluate(model, data)}
    if getattr(model, "gamma_", None) is not None:
        row["gamma"] = np.atleast_1d(model.gamma_).tolist()
    if predict_rows is not None:
        predict = model.predict_proba if hasattr(model, "predict_proba") else model.predict
        row["predict_seconds_per_million"] = seconds_per_million(predict, data["X_test"],
                                                                 predict_rows)
        if isinstance(model, RelevanceVectorRegressor):
            row["predict_std_seconds_per_million"] = seconds_per_million(
                lambda X: model.predict(X, return_std=True), data["X_test"], predict_rows)
    print(f"    fit {seconds_text(row['fit_seconds'])}, {row['kept']} kept, "
          + ", ".join(f"{key} {row[key]:.4g}" for key in
                      ("test_rmse", "coverage_95", "test_error", "test_log_loss") if key in row),
          flush=True)
    return row


def regression_figures(model, data):
    mean = model.predict(data["X_test"])
    figures = {"test_rmse": float(np.sqrt(np.mean((mean - data["truth_test"]) ** 2)))}
    if isinstance(model, RelevanceVectorRegressor):
        mean, std = model.predict(data["X_test"], return_std=True)
        figures["coverage_95"] = float(np.mean(np.abs(data["y_test"] - mean) <= 1.96 * std))
    return figures


def classification_figures(model, data):
    probabilities = model.predict_proba(data["X_test"])
    predicted = model.classes_[np.argmax(probabilities, axis=1)]
    return {"test_error": float(np.mean(predicted != data["y_test"])),
            "test_log_loss": float(log_loss(data["y_test"], probabilities, labels=model.classes_))}


def relevance_vectors_kept(model):
    return len(model.relevant_indices_)


def support_vectors_kept(model):
    return len(model.support_)


def nystroem_components(model):
    return model[0].components_.shape[0]


def regression_rows(n_rows, components, predict_rows, n_features=10, standardise=True,
                    every_row=False):
    data = friedman1(n_rows, n_features, standardise)
    gamma = scale_gamma(data["X"])
    extra = {}
    rows = [measure("RelevanceVectorRegressor()",
                    lambda: RelevanceVectorRegressor(random_state=SEED), data, predict_rows,
                    relevance_vectors_kept, regression_figures)]
    if "gamma" in rows[0]:
        # The same fit at the coefficients the default learned, given: what learning them costs.
        learned = np.array(rows[0]["gamma"])
        rows.append(measure(FIXED_WIDTH,
                            lambda: RelevanceVectorRegressor(gamma=learned, random_state=SEED),
                            data, predict_rows, relevance_vectors_kept, regression_figures))
        if every_row:
            rows.append(every_row_fit(data, learned))
            extra["centre_draws"] = centre_draws(data, learned)
    for n_components in components:
        name = f"Nystroem({n_components}) + RidgeCV"
        shortfall = nystroem_shortfall(n_rows, n_components)
        if shortfall:
            rows.append({"model": name, "note": shortfall})
            continue
        rows.append(measure(
            name, lambda: make_pipeline(Nystroem(gamma=gamma, n_components=n_components,
                                                 random_state=0), RidgeCV(alphas=RIDGE_ALPHAS)),
            data, predict_rows, nystroem_components, regression_figures))
    if n_rows <= SVR_UP_TO:
        rows.append(measure("SVR()", SVR, data, predict_rows, support_vectors_kept,
                            regression_figures))
    else:
        rows.append({"model": "SVR()",
                     "note": f"not run: its fit costs about N^2 (run up to N = {SVR_UP_TO})"})
    return {"workload": "friedman1", "n_rows": n_rows, "n_features": n_features,
            "standardised": standardise, "gamma": gamma, "chosen_gamma": rows[0].get("gamma"),
            "rows": rows, **extra}


def every_row_fit(data, learned):
    """The fit whose candidates are every training row, at the coefficients the default
    learned, on the precomputed n_rows x n_rows kernel: what the centres cost in accuracy. Its
    calibration folds would refit the kernel's sub-matrices, and its prediction time reads the
    kernel of the queries: neither is measured."""
    scale = np.sqrt(learned)
    X, X_test = data["X"] * scale, data["X_test"] * scale
    try:
        kernels = {"X": rbf_kernel(X, gamma=1.0), "X_test": rbf_kernel(X_test, X, gamma=1.0)}
    except MemoryError:
        return {"model": EVERY_ROW, "note": "out of memory (MemoryError)"}
    return measure(EVERY_ROW, lambda: RelevanceVectorRegressor(kernel="precomputed",
                                                               calibration_folds=None),
                   {**data, **kernels}, None, relevance_vectors_kept, regression_figures)


def centre_draws(data, learned):
    """The test RMSE and kept functions of fits on the default's number of centres drawn with
    each seed of CENTRE_DRAWS, at the coefficients the default learned."""
    draws = []
    for seed in CENTRE_DRAWS:
        model, fit = timed_fit(lambda: RelevanceVectorRegressor(
            gamma=learned, calibration_folds=None, random_state=seed), data["X"], data["y"])
        draws.append({"random_state": seed, **fit, "kept": relevance_vectors_kept(model),
                      "test_rmse": regression_figures(model, data)["test_rmse"]})
        print(f"  centres drawn with random_state={seed}: test RMSE {draws[-1]['test_rmse']:.4g}, "
              f"{draws[-1]['kept']} kept", flush=True)
    return draws


def classification_rows(n_rows, run_svc, predict_rows):
    data = classification(n_rows)
    gamma = scale_gamma(data["X"])
    rows = [measure("RelevanceVectorClassifier()",
                    lambda: RelevanceVectorClassifier(random_state=SEED), data, predict_rows,
                    relevance_vectors_kept, classification_figures),
            # Not the default: coefficients per feature learned from the class indicators.
            measure(PER_FEATURE_CLASSIFIER,
                    lambda: RelevanceVectorClassifier(gamma="per-feature", random_state=SEED),
                    data, predict_rows, relevance_vectors_kept, classification_figures)]
    if not run_svc:
        rows.append({"model": "SVC(probability=True)", "note": "not run (--no-svc)"})
    elif n_rows > SVC_UP_TO:
        rows.append({"model": "SVC(probability=True)",
                     "note": f"not run: its fit costs about N^2 (run up to N = {SVC_UP_TO})"})
    else:
        rows.append(measure("SVC(probability=True)", lambda: SVC(probability=True), data,
                            predict_rows, support_vectors_kept, classification_figures))
    rows.append(measure(
        "Nystroem(2048) + LogisticRegression",
        lambda: make_pipeline(Nystroem(gamma=gamma, n_components=2048, random_state=0),
                              LogisticRegression(max_iter=1000)),
        data, predict_rows, nystroem_components, classification_figures))
    return {"workload": "classification", "n_rows": n_rows, "gamma": gamma, "rows": rows}


def centre_rows(n_rows, n_centres):
    """Fits on n_centres centres drawn as random rows and as k-means++ seeds (on a random
    subsample of 50 per centre when the rows are more)."""
    data = friedman1(n_rows)
    X = data["X"]
    rng = np.random.default_rng(SEED)
    picks = {"random rows": lambda: X[rng.choice(n_rows, n_centres, replace=False)]}
    subsample = X[rng.choice(n_rows, min(n_rows, 50 * n_centres), replace=False)]
    picks["k-means++ seeds"] = lambda: kmeans_plusplus(subsample, n_centres, random_state=SEED)[0]
    rows = []
    for name, pick in picks.items():
        print(f"  {name} ...", flush=True)
        start = time.perf_counter()
        centres = pick()
        pick_seconds = time.perf_counter() - start
        model, fit = timed_fit(lambda: RelevanceVectorRegressor(
            candidates=centres, calibration_folds=None, gamma=0.1), X, data["y"])
        rows.append({"centres": name, "pick_seconds": pick_seconds, **fit,
                     "kept": relevance_vectors_kept(model),
                     **regression_figures(model, data)})
        print(f"    fit {seconds_text(fit['fit_seconds'])}, {rows[-1]['kept']} kept, "
              f"test_rmse {rows[-1]['test_rmse']:.4g}", flush=True)
    return {"n_rows": n_rows, "n_centres": n_centres, "rows": rows}


def memory_text(row):
    return f"{'' if row['peak_growth_exact'] else '≥ '}{row['peak_growth_bytes'] / 2**20:.0f} MiB"


def table(columns, rows, cells):
    """A Markdown table of `rows`; a row with a note has it in place of its figures."""
    lines = []
    for row in rows:
        if "note" in row:
            lines.append([row["model"], row["note"]] + [""] * (len(columns) - 2))
        else:
            lines.append([row["model"], *cells(row)])
    return markdown_table(list(columns), lines)


def regression_cells(row):
    return [seconds_text(row["fit_seconds"]), memory_text(row), f"{row['test_rmse']:.3f}",
            f"{100 * row['coverage_95']:.1f} %" if "coverage_95" in row else "",
            str(row["kept"]),
            seconds_text(row["predict_seconds_per_million"])
            if "predict_seconds_per_million" in row else "",
            seconds_text(row["predict_std_seconds_per_million"])
            if "predict_std_seconds_per_million" in row else ""]


def classification_cells(row):
    return [seconds_text(row["fit_seconds"]), memory_text(row), f"{100 * row['test_error']:.2f} %",
            f"{row['test_log_loss']:.4f}", str(row["kept"]),
            seconds_text(row["predict_seconds_per_million"])]


def regression_title(result):
    features = (f"{result['n_features']} features"
                + (", standardised" if result["standardised"] else ", raw"))
    chosen = result["chosen_gamma"]
    chosen = ("" if chosen is None else "; RelevanceVectorRegressor() chose "
              + (f"{chosen[0]:.4f}" if len(chosen) == 1
                 else "[" + ", ".join(f"{g:.3g}" for g in chosen) + "] per feature"))
    return (f"friedman1 ({features}), N = {result['n_rows']} "
            f"(gamma = {result['gamma']:.4f}{chosen})")


def centre_table(comparison):
    header = ["centres", "pick time", "fit time", "test RMSE", "kept"]
    return markdown_table(header, [
        [row["centres"], seconds_text(row["pick_seconds"]), seconds_text(row["fit_seconds"]),
         f"{row['test_rmse']:.3f}", str(row["kept"])] for row in comparison["rows"]])


def legend(predict_rows):
    return f"""\
- **fit time**: one `fit`, wall time. **peak memory growth**: growth of the process's peak
  resident size during the fit (`≥` where the peak could not be reset).
- **test RMSE**: against the noise-free friedman1 function on {TEST_ROWS} fresh rows.
  **coverage 95 %**: fraction of their noisy targets within mean ± 1.96 std of
  `predict(X, return_std=True)`.
- **test error / log-loss**: on {TEST_ROWS} held-out rows, from `predict_proba`.
- **kept**: relevance vectors; support vectors; Nystroem components (all of them carry weight).
- korvane's estimators draw their centres and their searches' rows with random_state={SEED}, as
  the Nystroem pipelines draw their components: a run repeats the last one's draws.
- **RelevanceVectorRegressor(gamma=<its gamma_>)**: the default's fit again, with the
  coefficients it learned given, so without the search for them: on the same centres, the
  same model.
- **on the N x N kernel** (with `--every-row`): every training row a candidate, at the
  default's learned coefficients, on the precomputed kernel between the training rows (not
  counted in the memory growth); without calibration folds, and its prediction not timed.
- **predict 1M rows**: `predict` (`predict_proba` for the classifiers) timed on {predict_rows}
  rows (the test rows repeated) and scaled to a million; **with std**: `predict(X,
  return_std=True)`.
- Nystroem uses gamma = 1 / (n_features * X.var()), the width gamma="scale" resolves to and
  the regressor's searches start from (the heading names what it chose); RidgeCV picks alpha
  among 1e-6 ... 1e3; a Nystroem pipeline whose {FEATURE_COPIES} copies of its N x C features
  would exceed the memory available is not started."""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[20_000, 100_000],
                        help="training rows of the friedman1 fits")
    parser.add_argument("--five-feature-rows", type=int, default=10_000,
                        help="training rows of the raw 5-feature friedman1 fit beside SVR "
                             "(0: none)")
    parser.add_argument("--classification-rows", type=int, default=20_000,
                        help="training rows of the classification fits (0: none)")
    parser.add_argument("--no-svc", action="store_true",
                        help="skip SVC(probability=True), which takes minutes at tens of thousands of rows")
    parser.add_argument("--components", type=int, nargs="+", default=[1024, 2048],
                        help="Nystroem components of the regression pipelines")
    parser.add_argument("--centres-rows", type=int, default=20_000,
                        help="training rows of the centre comparison (0: none)")
    parser.add_argument("--centres", type=int, default=1024,
                        help="centres of the centre comparison")
    parser.add_argument("--predict-rows", type=int, default=100_000,
                        help="rows on which prediction is timed, then scaled to a million")
    parser.add_argument("--every-row", type=int, default=0,
                        help="at this friedman1 size, also fit with every row a candidate, "
                             "on the N x N kernel (3.2 GB at 20 000 rows; 0: none)")
    parser.add_argument("--results", type=pathlib.Path, default=RESULTS)
    arguments = parser.parse_args()

    started = time.perf_counter()
    # The largest fits come last: a run cut short has the rest.
    classifications = []
    if arguments.classification_rows:
        print(f"classification, N = {arguments.classification_rows}", flush=True)
        classifications.append(classification_rows(
            arguments.classification_rows, not arguments.no_svc, arguments.predict_rows))
    centres = None
    if arguments.centres_rows:
        print(f"centres, N = {arguments.centres_rows}, C = {arguments.centres}", flush=True)
        centres = centre_rows(arguments.centres_rows, arguments.centres)
    regressions = []
    if arguments.five_feature_rows:
        print(f"friedman1, 5 features, N = {arguments.five_feature_rows}", flush=True)
        regressions.append(regression_rows(arguments.five_feature_rows, [],
                                           arguments.predict_rows, 5, standardise=False))
    for n_rows in sorted(arguments.sizes):
        print(f"friedman1, N = {n_rows}", flush=True)
        regressions.append(regression_rows(n_rows, arguments.components, arguments.predict_rows,
                                           every_row=n_rows == arguments.every_row))
    seconds = time.perf_counter() - started

    report = [f"{cpu_model()}, {usable_cores()} cores; the run took {seconds:.0f} s"]
    for result in regressions:
        report += [f"**{regression_title(result)}**", table(COLUMNS, result["rows"],
                                                            regression_cells)]
        fixed = [row for row in result["rows"] if row["model"] == FIXED_WIDTH]
        if fixed and "note" not in result["rows"][0]:
            report.append(f"RelevanceVectorRegressor() fit time over the same fit at its "
                          f"learned coefficients: "
                          f"{result['rows'][0]['fit_seconds'] / fixed[0]['fit_seconds']:.2f}")
        every_row = [row for row in result["rows"] if row["model"] == EVERY_ROW]
        if every_row and "note" not in result["rows"][0]:
            report.append(f"RelevanceVectorRegressor() test RMSE over the every-row fit's: "
                          f"{result['rows'][0]['test_rmse'] / every_row[0]['test_rmse']:.4f}")
        if "centre_draws" in result and "note" not in every_row[0]:
            draws = result["centre_draws"]
            ratios = [draw["test_rmse"] / every_row[0]["test_rmse"] for draw in draws]
            seeds = ", ".join(str(draw["random_state"]) for draw in draws)
            rmses = ", ".join(f"{draw['test_rmse']:.4g}" for draw in draws)
            report.append(
                f"At the same coefficients without calibration folds, on centres drawn with "
                f"random_state {seeds} ({SEED}: the default's own): test RMSE {rmses}, over the "
                f"every-row fit's "
                f"{min(ratios):.3f} to {max(ratios):.3f} (mean {np.mean(ratios):.3f})")
        svr = [row for row in result["rows"] if row["model"] == "SVR()" and "note" not in row]
        if svr and "note" not in result["rows"][0]:
            report.append(f"RelevanceVectorRegressor() fit time over SVR()'s: "
                          f"{result['rows'][0]['fit_seconds'] / svr[0]['fit_seconds']:.2f}")
    for result in classifications:
        report += [f"**classification, N = {result['n_rows']} (gamma = {result['gamma']:.4f})**",
                   table(CLASSIFICATION_COLUMNS, result["rows"], classification_cells)]
    if centres:
        report += [f"**Centres: friedman1, N = {centres['n_rows']}, C = {centres['n_centres']}, "
                   "RelevanceVectorRegressor(candidates=centres, calibration_folds=None, "
                   "gamma=0.1)**", centre_table(centres)]
    report.append(legend(arguments.predict_rows))
    text = "\n\n".join(report) + "\n"
    print("\n" + text)

    # The Markdown report beside the figures, which the documentation includes as it stands;
    # its angle brackets are text, not HTML.
    arguments.results.parent.mkdir(exist_ok=True)
    escaped = text.replace("<", "&lt;").replace(">", "&gt;")
    arguments.results.with_suffix(".md").write_text(escaped)
    arguments.results.write_text(json.dumps({
        "cores": usable_cores(), "seconds": seconds, "test_rows": TEST_ROWS,
        "predict_rows": arguments.predict_rows, "regression": regressions,
        "classification": classifications, "centres": centres}, indent=1))


if __name__ == "__main__":
    main()
