"""The model-quality table: korvane's estimators at their defaults beside scikit-learn's peers on
data where the truth is known and on real sets, with what a fit keeps, how well it predicts
held-out data, how honest its uncertainty is, how long it runs and how long it takes; then a
summary of korvane against the version recorded before and of what its calibration folds cost,
and the regressor's error bars on the kernel data (see error_bars.py).

Usage: python bench/quality.py [--record FILE] [--before FILE] [--results DIR] [--only NAME ...]
       [--rows FILE]

Without --record it prints the tables, with korvane's figures from --before (a run recorded with
--record on an earlier version) beside today's, and writes them to DIR/quality.md and
quality.json.
"""

import argparse
import json
import time
import warnings
from pathlib import Path

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
from sklearn.linear_model import ARDRegression, LassoCV, LogisticRegression
from sklearn.metrics import log_loss
from sklearn.model_selection import KFold
from sklearn.svm import SVC

import error_bars
from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor
from mass_data import MissingData
from quality_data import CLASSIFICATION, REGRESSION
from report import seconds_text
from run import usable_cores

HERE = Path(__file__).resolve().parent
# A query this far outside the training inputs (in units of their largest magnitude) has no
# training point near it.
FAR = 50.0

COLUMNS = ("data", "model", "fit time", "iterations", "kept", "true / false kept",
           "test RMSE / error", "coverage ±2 std", "log-loss", "far away: std ÷ spread / top p")


def scale_gamma(X):
    """The kernel width that gamma="scale" resolves to."""
    return 1.0 / (X.shape[1] * X.var())


def timed(make_and_fit):
    """Fits once, or three times when a fit is quick, and returns the median seconds, the last
    fitted estimator and whether any fit warned of non-convergence."""
    seconds, fitted, not_converged = [], None, False
    while len(seconds) < 3 and sum(seconds) < 2.0:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            start = time.perf_counter()
            fitted = make_and_fit()
            seconds.append(time.perf_counter() - start)
        not_converged |= any(issubclass(w.category, ConvergenceWarning) for w in caught)
    return float(np.median(seconds)), fitted, not_converged


def far_queries(X_test):
    return X_test[:20] + FAR * np.abs(X_test).max()


def predictive(model, X):
    """Predictive mean and standard deviation (None for a model without one) at X."""
    if isinstance(model, LassoCV):
        return model.predict(X), None
    return model.predict(X, return_std=True)


def held_out_predictions(make_and_fit, data):
    """Held-out targets and the predictive means and standard deviations at them: of the fitted
    model on the held-out rows, or of each fold's model on its fold."""
    if "cv_folds" not in data:
        return data["y_test"], None
    targets, means, stds = [], [], []
    for fit_rows, held_rows in KFold(data["cv_folds"], shuffle=True,
                                     random_state=0).split(data["X"]):
        mean, std = predictive(make_and_fit(data["X"][fit_rows], data["y"][fit_rows]),
                               data["X"][held_rows])
        targets.append(data["y"][held_rows])
        means.append(mean)
        stds.append(std)
    return (np.concatenate(targets), np.concatenate(means),
            None if stds[0] is None else np.concatenate(stds))


def regression_row(name, model_name, data, seconds, model, not_converged, make_and_fit,
                   kept=None):
    held_out = held_out_predictions(make_and_fit, data)
    if held_out[1] is None:
        targets = data["y_test"]
        mean, std = predictive(model, data["X_test"])
        truth = data.get("truth_test", targets)
    else:
        targets, mean, std = held_out
        truth = targets
    row = {"data": name, "model": model_name, "seconds": seconds,
           "test_rmse": float(np.sqrt(np.mean((mean - truth) ** 2))),
           "not_converged": bool(not_converged)}
    if std is not None:
        row["coverage"] = float(np.mean(np.abs(targets - mean) <= 2 * std))
        queries = far_queries(data.get("X_test", data["X"]))
        row["far_std_over_spread"] = float(np.mean(predictive(model, queries)[1])
                                           / np.std(data["y"]))
    if kept is not None:
        row["kept"] = int(len(kept))
        if "relevant" in data:
            found = int(np.intersect1d(kept, data["relevant"]).size)
            row.update(true_found=found, true_total=int(len(data["relevant"])),
                       false_kept=int(len(kept)) - found)
    if hasattr(model, "n_iter_") and model_name == "korvane":
        row["n_iter"] = int(model.n_iter_)
    return row


def regression_rows(name, task, data):
    X, y = data["X"], data["y"]
    if task == "features":
        makers = {"korvane": lambda: RelevanceVectorRegressor(kernel=None),
                  "ARDRegression": ARDRegression, "LassoCV": LassoCV}
    else:
        # The Gaussian process fits its length scale by its marginal likelihood, as korvane
        # chooses its width by its evidence, from the width that gamma="scale" gives.
        length_scale = np.sqrt(1.0 / (2.0 * scale_gamma(X)))
        kernel = ConstantKernel() * RBF(length_scale) + WhiteKernel()
        makers = {"korvane": RelevanceVectorRegressor,
                  "GaussianProcessRegressor": lambda: GaussianProcessRegressor(
                      kernel, normalize_y=True, n_restarts_optimizer=2, random_state=0)}
    rows = []
    for model_name, make in makers.items():
        def make_and_fit(X_fit, y_fit, make=make):
            return make().fit(X_fit, y_fit)

        seconds, model, warned = timed(lambda: make_and_fit(X, y))
        if model_name == "korvane":
            kept = model.relevant_indices_
        elif model_name == "GaussianProcessRegressor":
            kept = np.arange(len(y))
        else:
            kept = np.flatnonzero(np.abs(model.coef_) > 1e-8 * np.abs(model.coef_).max())
        rows.append(regression_row(name, model_name, data, seconds, model, warned,
                                   make_and_fit, kept=kept))
        if model_name == "korvane":
            # What the calibration folds cost: the same fit without them.
            rows[-1]["seconds_uncalibrated"] = timed(
                lambda: make().set_params(calibration_folds=None).fit(X, y))[0]
            if task == "kernel":
                rows[-1]["error_bars"] = error_bars.figures(name, model, data, model.gamma_)
    return rows


def classification_row(name, model_name, data, seconds, model, not_converged, kept):
    proba = model.predict_proba(data["X_test"])
    row = {"data": name, "model": model_name, "seconds": seconds, "kept": int(kept),
           "test_error": float(np.mean(model.predict(data["X_test"]) != data["y_test"])),
           "log_loss": float(log_loss(data["y_test"], proba, labels=model.classes_)),
           "far_max_probability": float(model.predict_proba(far_queries(data["X_test"])).max()),
           "not_converged": bool(not_converged)}
    if model_name.startswith("korvane"):
        row["n_iter"] = int(np.sum(model.n_iter_))
    return row


def classification_rows(name, data):
    X, y = data["X"], data["y"]
    seconds, model, warned = timed(lambda: RelevanceVectorClassifier().fit(X, y))
    rows = [classification_row(name, "korvane", data, seconds, model, warned,
                               len(model.relevant_indices_))]
    if len(model.classes_) > 2:
        # The one-vs-rest problems in a thread per core: the same model, sooner.
        seconds, model, warned = timed(lambda: RelevanceVectorClassifier(n_jobs=-1).fit(X, y))
        rows.append(classification_row(name, "korvane, n_jobs=-1", data, seconds, model, warned,
                                       len(model.relevant_indices_)))
    # The classifier's width searched for by its Laplace evidence and by held-out log-loss, and
    # its coefficients per feature learned from the class indicators: none is its default.
    for search in ("evidence", "log_loss", "per-feature"):
        seconds, model, warned = timed(
            lambda: RelevanceVectorClassifier(gamma=search, random_state=0).fit(X, y))
        rows.append(classification_row(name, f"korvane, gamma=\"{search}\"", data, seconds,
                                       model, warned, len(model.relevant_indices_)))
    seconds, svc, warned = timed(lambda: SVC(probability=True).fit(X, y))
    rows.append(classification_row(name, "SVC(probability=True)", data, seconds, svc, warned,
                                   svc.n_support_.sum()))
    seconds, logistic, warned = timed(lambda: LogisticRegression(max_iter=5000).fit(X, y))
    rows.append(classification_row(name, "LogisticRegression", data, seconds, logistic, warned,
                                   np.count_nonzero(logistic.coef_.any(axis=0))))
    return rows


def measure(only):
    rows = []
    for name, (task, load) in REGRESSION.items():
        if not only or name in only:
            rows += regression_rows(name, task, load())
    for name, load in CLASSIFICATION.items():
        if not only or name in only:
            try:
                data = load()
            except MissingData as missing:
                print(f"Skipped {name}: {missing}", flush=True)
                continue
            rows += classification_rows(name, data)
    return rows


def cells(row, label):
    out = dict.fromkeys(COLUMNS, "")
    out.update(data=row["data"], model=label, **{"fit time": seconds_text(row["seconds"])})
    if "n_iter" in row:
        out["iterations"] = f"{row['n_iter']}{'*' if row['not_converged'] else ''}"
    if "kept" in row:
        out["kept"] = str(row["kept"])
    if "true_found" in row:
        out["true / false kept"] = f"{row['true_found']}/{row['true_total']} / {row['false_kept']}"
    if "test_rmse" in row:
        out["test RMSE / error"] = f"{row['test_rmse']:.4g}"
    if "test_error" in row:
        out["test RMSE / error"] = f"{100 * row['test_error']:.1f} %"
    if "coverage" in row:
        out["coverage ±2 std"] = f"{row['coverage']:.3f}"
    if "log_loss" in row:
        out["log-loss"] = f"{row['log_loss']:.3f}"
    if "far_std_over_spread" in row:
        out["far away: std ÷ spread / top p"] = f"{row['far_std_over_spread']:.2f}"
    if "far_max_probability" in row:
        out["far away: std ÷ spread / top p"] = f"{row['far_max_probability']:.2f}"
    return [out[column] for column in COLUMNS]


def table(rows, before):
    """Markdown: for each data set korvane before (when recorded), korvane now, then its peers."""
    recorded = {row["data"]: row for row in before if row["model"] == "korvane"}
    lines = ["| " + " | ".join(COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    for row in rows:
        if row["model"] == "korvane" and row["data"] in recorded:
            lines.append("| " + " | ".join(cells(recorded[row["data"]], "korvane before"))
                         + " |")
        lines.append("| " + " | ".join(cells(row, row["model"])) + " |")
    return "\n".join(lines)


LEGEND = f"""\
- Every model runs at its defaults. korvane is `RelevanceVectorRegressor(kernel=None)` on the
  feature data, `RelevanceVectorRegressor()` (an RBF kernel with one coefficient per feature
  learned by the evidence, gamma="per-feature") on the others and `RelevanceVectorClassifier()`
  (gamma="scale"; with three or more classes also with `n_jobs=-1`, one thread per core, on
  this machine's {usable_cores()} cores), and beside it the classifier with gamma="evidence",
  gamma="log_loss" and gamma="per-feature" (random_state=0: the same search rows and folds in
  every run); **korvane before** is the same on the version recorded in
  `bench/results/quality_before.json`. The
  Gaussian process has an RBF kernel times a constant plus white noise, all three fitted by its
  marginal likelihood with two restarts, from the width of gamma="scale"; SVC and
  LogisticRegression are scikit-learn's defaults.
- **fit time**: median of three fits (one when a fit takes over two seconds).
- **iterations**: korvane's iterations, summed over the problems of a classifier; `*` marks a fit
  that warned that it had not converged.
- **kept**: relevance vectors or features with a weight; support vectors for SVC; every training
  row for the Gaussian process; nonzero coefficients for ARDRegression, LassoCV and
  LogisticRegression. **true / false kept**: of the features that carry weight, how many were kept,
  and how many pure-noise features were kept too.
- **test RMSE / error**: regression RMSE against the noise-free targets of {2000} held-out rows
  where they are known (synthetic data), else against the held-out targets (diabetes: 30 % held
  out, or every row once in a 10-fold cross-validation, whose coverage is counted the same way);
  classification error on held-out rows.
- **coverage ±2 std**: the share of held-out targets inside the predictive mean ± 2 predictive
  standard deviations (0.954 is exact for Gaussian errors).
- **far away**: at 20 queries moved {FAR:g} times the data's largest magnitude away from every
  training input, a regression's mean predictive standard deviation over the standard deviation
  of the training targets, or a classifier's largest class probability."""


def value_range(values, text):
    return f"{text(min(values))} to {text(max(values))}" if values else "none"


def summary(rows, before):
    """What the prose around the table quotes: korvane's iterations and test RMSE on the
    regression sets against the recorded version, its fits that warned of max_iter, and the
    ranges of its fit time with calibration over without, of its coverage and of its far-away
    figures."""
    ours = [row for row in rows if row["model"] == "korvane"]
    regression = [row for row in ours if "test_rmse" in row]
    recorded = {row["data"]: row for row in before if row["model"] == "korvane"}
    paired = [(row, recorded[row["data"]]) for row in regression if row["data"] in recorded]
    percent = lambda change: f"{100 * change:+.1f} %"
    processes = {row["data"]: row for row in rows if row["model"] == "GaussianProcessRegressor"}

    def calibration_cost(kernel):
        return [row["seconds"] / row["seconds_uncalibrated"] for row in regression
                if "seconds_uncalibrated" in row and ("error_bars" in row) == kernel]

    def against_process(figure, slow_only=False):
        return [row[figure] / processes[row["data"]][figure] for row in regression
                if row["data"] in processes
                and (not slow_only or processes[row["data"]]["seconds"] > 1.0)]

    def against_scale(search):
        """How the classifier's width search ``search`` compares with its default, set by set:
        errors and log-losses higher, lower and the same (to the table's digits), and the
        range of its fit time over the default's."""
        default = {row["data"]: row for row in ours if "test_error" in row}
        searched = [(row, default[row["data"]]) for row in rows
                    if row["model"] == f'korvane, gamma="{search}"']

        def counts(figure, digits):
            changes = [round(row[figure], digits) - round(old[figure], digits)
                       for row, old in searched]
            return (f"{sum(c > 0 for c in changes)} higher, {sum(c < 0 for c in changes)} "
                    f"lower, {sum(c == 0 for c in changes)} the same")

        return (f"- The classifier with gamma=\"{search}\" against its default over "
                f"{len(searched)} sets: error {counts('test_error', 3)}; log-loss "
                f"{counts('log_loss', 3)}; fit time over the default's "
                + value_range([row["seconds"] / old["seconds"] for row, old in searched],
                              "{:.1f}".format) + ".")

    lines = [
        f"- korvane's fits that warned of max_iter: {sum(row['not_converged'] for row in ours)} "
        f"of {len(ours)}.",
        f"- Regression sets recorded before ({len(paired)}): "
        f"{sum(row['n_iter'] for row, _ in paired)} iterations against "
        f"{sum(old['n_iter'] for _, old in paired)}; test RMSE changed by "
        + value_range([row["test_rmse"] / old["test_rmse"] - 1 for row, old in paired], percent)
        + ".",
        "- Kernel sets, korvane's test RMSE over the Gaussian process's: "
        + value_range(against_process("test_rmse"), "{:.3f}".format)
        + "; its fit time over the Gaussian process's, where that takes over a second: "
        + value_range(against_process("seconds", slow_only=True), "{:.2f}".format) + ".",
        "- korvane's fit time with its calibration folds over without them, over the kernel "
        "sets: " + value_range(calibration_cost(kernel=True), "{:.2f}".format)
        + "; over the feature sets: " + value_range(calibration_cost(kernel=False),
                                                   "{:.2f}".format) + ".",
        "- korvane's coverage ±2 std over the regression sets: "
        + value_range([row["coverage"] for row in regression if "coverage" in row],
                      "{:.3f}".format) + ".",
        "- Far away, korvane's std ÷ spread over the kernel sets: "
        + value_range([row["far_std_over_spread"] for row in regression if "error_bars" in row],
                      "{:.2f}".format)
        + "; its largest class probability over the classification sets: "
        + value_range([row["far_max_probability"] for row in ours
                       if "far_max_probability" in row], "{:.2f}".format) + ".",
        against_scale("evidence"),
        against_scale("log_loss"),
        against_scale("per-feature"),
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", help="write the rows as JSON to this file and stop")
    parser.add_argument("--before", default=str(HERE / "results" / "quality_before.json"))
    parser.add_argument("--results", default=str(HERE / "results"))
    parser.add_argument("--only", nargs="*", help="data sets to run (default: all)")
    parser.add_argument("--rows", help="write the tables of the rows recorded in this JSON file "
                                       "(a run's quality.json) instead of fitting")
    args = parser.parse_args()
    rows = json.loads(Path(args.rows).read_text()) if args.rows else measure(args.only)
    if args.record:
        Path(args.record).write_text(json.dumps(rows, indent=1))
        return
    before = json.loads(Path(args.before).read_text()) if Path(args.before).exists() else []
    error_bar_rows = [row["error_bars"] for row in rows if "error_bars" in row]
    markdown = "\n\n".join([table(rows, before), LEGEND, "Summary:", summary(rows, before),
                              "Error bars of RelevanceVectorRegressor on the kernel data:",
                              error_bars.table(error_bar_rows)]) + "\n"
    print(markdown)
    results = Path(args.results)
    results.mkdir(parents=True, exist_ok=True)
    (results / "quality.md").write_text(markdown)
    (results / "quality.json").write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
