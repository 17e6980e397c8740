"""The benchmark's report: the rows of every workload as one Markdown table, with the run's
setting above it and the fitted scaling exponents below."""

from korvane import RelevanceVectorClassifier
from measure import scaling_exponent

COLUMNS = ("workload", "N × B", "model", "reps", "fit time", "iterations", "test RMSE / error",
           "test log-loss", "kept", "true / false kept", "peak memory ÷ basis (C / F / float32)",
           "NumPy time", "fit ÷ NumPy", "korvane ÷ peer")

LEGEND = f"""\
- **fit time**: median over *reps* fits of the wall time of one call, `Korvane(...).inference(basis,
  targets)` for korvane and `fit` for a peer, all on the same data in the same child process.
  *korvane, Newton search* is the same fit through the package's private entry with
  `mode_search="newton"`; *RelevanceVectorClassifier* is the estimator's `fit` on the points (its
  kernel included, as SVC's), with its defaults: the Newton search and a stopping tolerance of
  {RelevanceVectorClassifier().tol:g} nats.
- **iterations**: korvane's `n_iter`; `*` marks a fit that stopped at the iteration limit (the
  engine's default of 1000; the estimator's `max_iter`, {RelevanceVectorClassifier().max_iter}).
- **test RMSE / error**: regression RMSE against the noise-free function (the sinc curve on a grid
  of 1000 points; the weighted features of 1000 fresh rows); classification error on 2000 fresh
  points.
- **test log-loss**: mean negative log-probability of the true class on the test points; for the
  engine's fits the logistic of the moderated activation m / sqrt(1 + π s² / 8), for the estimators
  `predict_proba`.
- **kept**: basis functions or features with a weight; support vectors for SVC; nonzero
  coefficients for ARDRegression and L1 LogisticRegression (on the same basis, with an intercept).
- **true / false kept**: of the features that carry weight, how many were kept; of the pure-noise
  ones, how many were kept too.
- **peak memory ÷ basis**: growth of the peak resident size (`VmHWM` in `/proc/self/status`, reset
  through `/proc/self/clear_refs`) during one fit, divided by the bytes of the float64 basis, for
  C-ordered, Fortran-ordered and float32 input; measured in the workload's own process after a
  warm-up fit on a 64 x 64 corner. `≥` marks a lower bound (the peak could not be reset).
- **NumPy time**: the passes over the basis that the fit makes, timed with NumPy on the same
  matrix in the same process (medians of 21, with NumPy's BLAS on one thread or on all,
  whichever is faster). Regression: (additions + 3) x `basis.T @ v` + iterations x one vectorised
  sweep of the addition gains over the B candidates (`r = Q²/S`, `(r - 1 - log r) / 2` under the
  eligibility mask). Classification: iterations x one `basis.T @ [W * phi, e]` (N x (M + 1),
  M = functions kept), so **fit ÷ NumPy** is the time per iteration over that product. A
  reference, not a lower bound: a fit can take less.
- **korvane ÷ peer**: korvane's fit time over the peer's: above 1 korvane is slower. Where a
  workload has several korvane rows, one ratio for each, in their order."""


def seconds_text(seconds):
    if seconds >= 1.0:
        return f"{seconds:.3g} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds * 1e6:.3g} µs"


def ratio_text(ratio):
    return f"{ratio:.3g}x"


def row_cells(row):
    """The table's cells for one row; a cell a row has no figure for stays empty."""
    cells = dict.fromkeys(COLUMNS, "")
    cells.update({"workload": row["workload"], "N × B": f"{row['n_rows']} × {row['n_columns']}",
                  "model": row["model"]})
    if "note" in row:
        cells["fit time"] = row["note"]
        return [cells[column] for column in COLUMNS]
    cells["reps"] = str(row["repeats"])
    cells["fit time"] = seconds_text(row["seconds"])
    if "n_iter" in row:
        cells["iterations"] = f"{row['n_iter']}{'*' if row['iteration_limit'] else ''}"
    if "test_rmse" in row:
        cells["test RMSE / error"] = f"{row['test_rmse']:.4f}"
    if "test_error" in row:
        cells["test RMSE / error"] = f"{100 * row['test_error']:.1f} %"
    if "test_log_loss" in row:
        cells["test log-loss"] = f"{row['test_log_loss']:.4f}"
    cells["kept"] = str(row["kept"])
    if "true_found" in row:
        cells["true / false kept"] = f"{row['true_found']} / {row['false_kept']}"
    if "memory" in row:
        bound = "" if row["memory_exact"] else "≥"
        cells["peak memory ÷ basis (C / F / float32)"] = " / ".join(
            f"{bound}{row['memory'][layout]:.2f}" for layout in ("C", "F", "float32"))
    if "numpy_seconds" in row:
        cells["NumPy time"] = seconds_text(row["numpy_seconds"])
        cells["fit ÷ NumPy"] = ratio_text(row["time_over_numpy"])
    if "korvane_over_peer" in row:
        ratios = row["korvane_over_peer"]
        cells["korvane ÷ peer"] = " / ".join(
            map(ratio_text, ratios if isinstance(ratios, list) else [ratios]))
    return [cells[column] for column in COLUMNS]


def markdown_table(header, rows):
    """A Markdown table whose columns are padded to line up in plain text too."""
    widths = [max(len(cell) for cell in column) for column in zip(header, *rows)]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    return "\n".join([line(header), line(["-" * w for w in widths]), *map(line, rows)])


def scaling(rows, workloads):
    """For each of `workloads`, the exponents k of korvane's fit time and NumPy time ∝ (N·B)^k
    over its sizes (where it ran at two sizes or more)."""
    results = []
    for workload in workloads:
        series = [row for row in rows
                  if row["workload"] == workload and row["model"] == "korvane" and "seconds" in row]
        if len(series) < 2:
            continue
        sizes = [row["n_rows"] * row["n_columns"] for row in series]
        exponent_of = lambda key: scaling_exponent(sizes, [row[key] for row in series])
        results.append({"workload": workload, "smallest": min(sizes), "largest": max(sizes),
                        "fit_exponent": exponent_of("seconds"),
                        "numpy_exponent": exponent_of("numpy_seconds")})
    return results


def markdown(setting, rows, scalings):
    """The whole report: the run's setting, the table, its legend and the scaling exponents."""
    parts = ["## Benchmark results", "", *(f"- {line}" for line in setting), "",
             markdown_table(list(COLUMNS), [row_cells(row) for row in rows]), "", LEGEND]
    if scalings:
        exponents = [[s["workload"], f"{s['smallest']:.3g} … {s['largest']:.3g}",
                      f"{s['fit_exponent']:.2f}", f"{s['numpy_exponent']:.2f}"] for s in scalings]
        header = ["workload", "N·B", "k of fit time", "k of NumPy time"]
        parts += ["", "Scaling: fit time ∝ (N·B)^k, least squares in log-log over the sizes "
                  "above.", "", markdown_table(header, exponents)]
    return "\n".join(parts) + "\n"
