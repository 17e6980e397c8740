"""The regressor's error bars on the quality bench's kernel data: what each of its two mechanisms,
the function at the query and the cross-validated scale, does to the held-out coverage, and how
far the variance the function at the query adds departs from the exact posterior of the model
augmented by that function.

Predicting at x*, the augmented model has one more basis column, the kernel centred on x*, whose
weight has the prior variance A the regressor gives it (the targets' weighted mean square about
the intercept); the kept functions keep their prior precisions ``alpha_`` and the rows their
noise precision ``beta_``. Its exact predictive variance is that of a linear-Gaussian model: the
regressor approximates the added column as uncorrelated with the kept ones.
"""

import numpy as np
from sklearn.metrics.pairwise import rbf_kernel

# Queries: the held-out rows, and the same rows moved away from the training inputs' mean by
# these factors, since the approximation departs most from the exact posterior just beyond the
# training inputs.
STRETCHES = (1.0, 1.1, 1.2, 1.35, 1.5, 2.0)
# Held-out rows used as queries per stretch, enough to find the worst place.
QUERIES_PER_STRETCH = 500

COLUMNS = ("data", "kept", "std_calibration_", "coverage: function at the query",
           "coverage: and the scale", "coverage: exact augmented", "largest std departure",
           "where: length scales out", "median departure, in size")

LEGEND = """\
- korvane is `RelevanceVectorRegressor()` at its defaults, the fit of the table above.
- **std_calibration_**: the factor the cross-validation (`calibration_folds=5`) scales the
  standard deviation by.
- **coverage**: the share of held-out targets inside mean ± 2 std, with the standard deviation
  of the noise, the kept weights and the function at the query (that is, divided by
  `std_calibration_`), then with the scale as `predict` returns it, then with the exact
  standard deviation of the augmented model (below) and no scale. The table above's **korvane
  before** rows are the version recorded in `bench/results/quality_before.json`, with the
  function and the scale as that version computed them.
- **std departure**: std ÷ exact − 1 of the standard deviation without the scale, against the
  exact predictive standard deviation of the model augmented, at each query, by the kernel
  function centred there (its prior variance and every other precision as the regressor has
  them), over the held-out rows and the same rows moved away from the training inputs' mean by
  a factor of """ + ", ".join(f"{s:g}" for s in STRETCHES) + """: the largest in size, with its
  sign (negative: the regressor's std is the smaller), and the median size. **where** is the
  query of the largest, as its distance from the nearest training input in kernel length scales
  (1 / sqrt(2 gamma), along each feature for per-feature coefficients)."""


def scaled(points, gamma):
    """``points`` in the units where the RBF kernel of coefficient ``gamma`` (one, or one per
    feature) has coefficient 1."""
    return points * np.sqrt(gamma)


def kernel(points, centres, gamma):
    return rbf_kernel(scaled(points, gamma), scaled(centres, gamma), gamma=1.0)


def kept_design(model, points, gamma):
    """The kept RBF functions at ``points``, then a column of ones for the intercept."""
    columns = [kernel(points, model.relevance_vectors_, gamma)]
    if model.fit_intercept:
        columns.append(np.ones((len(points), 1)))
    return np.hstack(columns)


def exact_augmented_std(model, X, y, queries, gamma, sample_weight=None):
    """Predictive standard deviation, without the cross-validated scale, of the model that the
    RBF function centred on each query augments, computed exactly.

    The augmented posterior precision is [[P, b], [b', d]], with P = beta Phi' W Phi +
    diag(alpha) over the kept functions, b = beta Phi' W k and d = beta k' W k + 1 / A for the
    query's column k at the training rows (W the row weights); the variance at the query of
    u = [phi, k(x*, x*)] is u' inv(...) u, here by its Schur complement in P.

    Parameters
    ----------
    model : RelevanceVectorRegressor
        Fitted on ``X``, ``y`` with the RBF kernel of coefficient ``gamma``.
    X, y : ndarray
        Its training inputs and targets.
    queries : ndarray of shape (n_queries, n_features)
    gamma : float or ndarray of shape (n_features,)
        The kernel coefficient the model resolved, one or one per feature.
    sample_weight : ndarray of shape (n_samples,) or None
        The weights it was fitted with.

    Returns
    -------
    ndarray of shape (n_queries,)
    """
    weights = np.ones(len(y)) if sample_weight is None else np.asarray(sample_weight, float)
    prior_variance = np.average((y - model.intercept_) ** 2, weights=weights)
    design = kept_design(model, X, gamma)
    precision = model.beta_ * design.T @ (weights[:, None] * design) + np.diag(model.alpha_)
    factor = np.linalg.cholesky(precision)

    def whitened(columns):  # L^-1 columns, so that a' inv(P) c = whitened(a)' whitened(c)
        return np.linalg.solve(factor, columns)

    at_training = kernel(X, queries, gamma)  # each query's column at the training rows
    cross = whitened(model.beta_ * design.T @ (weights[:, None] * at_training))
    at_query = whitened(kept_design(model, queries, gamma).T)
    kept_variance = np.sum(at_query**2, axis=0)
    numerator = 1.0 - np.sum(cross * at_query, axis=0)  # k(x*, x*) = 1 for an RBF
    denominator = (model.beta_ * weights @ at_training**2 + 1.0 / prior_variance
                   - np.sum(cross**2, axis=0))
    return np.sqrt(1.0 / model.beta_ + kept_variance + numerator**2 / denominator)


def stretched_queries(X, X_test):
    """The first held-out rows, and the same rows moved away from the training mean."""
    centre, rows = X.mean(axis=0), X_test[:QUERIES_PER_STRETCH]
    return np.vstack([centre + stretch * (rows - centre) for stretch in STRETCHES])


def figures(name, model, data, gamma):
    """One row of the error-bar table for a regressor fitted on ``data``."""
    X, y, X_test, y_test = data["X"], data["y"], data["X_test"], data["y_test"]
    mean, std = model.predict(X_test, return_std=True)
    unscaled = std / model.std_calibration_
    queries = stretched_queries(X, X_test)
    approximate = model.predict(queries, return_std=True)[1] / model.std_calibration_
    departure = approximate / exact_augmented_std(model, X, y, queries, gamma) - 1.0
    worst = int(np.argmax(np.abs(departure)))
    exact_at_held_out = exact_augmented_std(model, X, y, X_test, gamma)
    # In kernel length scales, 1 / sqrt(2 gamma) along each feature.
    distance = np.sqrt(np.min(np.sum((scaled(X, gamma) - scaled(queries[worst], gamma)) ** 2,
                                     axis=1)))
    return {"data": name, "kept": int(len(model.relevant_indices_)),
            "std_calibration": float(model.std_calibration_),
            "coverage_query_function": float(np.mean(np.abs(y_test - mean) <= 2 * unscaled)),
            "coverage": float(np.mean(np.abs(y_test - mean) <= 2 * std)),
            "coverage_exact_augmented": float(np.mean(np.abs(y_test - mean)
                                                      <= 2 * exact_at_held_out)),
            "largest_std_departure": float(departure[worst]),
            "largest_departure_length_scales": float(distance * np.sqrt(2.0)),
            "median_std_departure": float(np.median(np.abs(departure)))}


def table(rows):
    """The rows as a Markdown table, with its legend."""
    lines = ["| " + " | ".join(COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    for row in rows:
        cells = [row["data"], str(row["kept"]), f"{row['std_calibration']:.2f}",
                 f"{row['coverage_query_function']:.3f}", f"{row['coverage']:.3f}",
                 f"{row['coverage_exact_augmented']:.3f}",
                 f"{100 * row['largest_std_departure']:+.1f} %",
                 f"{row['largest_departure_length_scales']:.2f}",
                 f"{100 * row['median_std_departure']:.1f} %"]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n\n" + LEGEND
