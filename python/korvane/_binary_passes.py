"""Binary fits on centres by passes over the rows: each pass condenses the Laplace approximation
of every problem at its current posterior mode to sums over the centres, the Gaussian fit of
those sums (unit noise) continues from the problem's model of the pass before, and the mode is
then found anew for the precisions that fit chose. While the kernel between the rows and the
centres is small, it is computed once and kept, and each pass's Gaussian fit reads it with the
rows weighted by their curvature instead of their sums.

A binary fit that reads its rows at every action pays N x C x M per iteration. Between passes,
the curvature and the working response of the Laplace approximation are held fixed, so that
every action costs what a Gaussian fit's does (its incremental updates over the C centres), and
the rows are read once per pass: C^2 per row for the sums, and the kept functions alone for the
mode. A kept kernel spares the sums: the Gaussian fit then reads the rows for the functions it
holds and those it adds, which beats C^2 a row while the kernel stays within the processor's
caches. The passes end when one changes the Laplace evidence by no more than the fit's
tolerance, or returns to a model of an earlier pass (a cycle, ended at its model of largest
evidence).
"""

import numpy as np
from scipy.optimize import minimize
from scipy.special import expit

from _korvane_bindings import Likelihood

from ._blas_threads import engine_inference, engine_problem_is_small, engine_threads_for
from ._centres import nearest_counts
from ._condensed import (condensed_problem, kernel_columns, linearised_sums, on_threads,
                         pass_step, working_response)
from ._posterior import Posterior

# Passes before a fit is reported as not converged.
MOST_PASSES = 50

# The kernel between the rows and the centres is kept between passes while it holds at most this
# many values (64 MiB). On make_classification's 20 features with 1000 centres, fits keeping the
# kernel were the faster up to 8000 rows and the slower at 16 000: there the kernel is read from
# memory for every function held and added, where the sums' products run at the processor's
# speed.
KEPT_KERNEL_VALUES = 1 << 23

# A curvature of more products than this (rows x kept functions^2) is formed in blocks of rows
# on threads; a smaller one in one product, where the threads would cost more than they save.
THREADED_GRAM_PRODUCTS = 1 << 27


def logistic_mode(design, labels, weights, alpha, start):
    """The posterior mode of a logistic model with a zero-mean Gaussian prior of precisions
    ``alpha`` on the weights of ``design``'s columns (rows weighted by ``weights``), found from
    ``start``; and the posterior's curvature at the mode.

    The engine's damped Newton search factorises the whole curvature at each step (N x M^2 to
    form it): from the Gaussian fit's weights the mode is a few such steps away, where a search
    by products of the curvature with vectors (2 x N x M each) needed so many of them that it
    cost several times as much. Newton steps do not depend on the scale of the weights, which
    the precisions spread over many orders of magnitude. Where the curvature cannot be
    factorised, a search by products takes over, on the weights divided by the square roots of
    the curvature's diagonal at the start."""
    from . import _engine

    try:
        mode, factor = _engine.posterior_mode(design, labels, alpha, start, sample_weight=weights)
        return mode, factor.T @ factor
    except RuntimeError:
        pass

    def row_curvatures(w):
        probability = expit(design @ w)
        return weights * probability * (1 - probability)

    def objective(v):
        w = scale * v
        predictor = design @ w
        log_likelihood = weights @ (labels * predictor - np.logaddexp(0.0, predictor))
        gradient = design.T @ (weights * (labels - expit(predictor)))
        return -log_likelihood + 0.5 * alpha @ w**2, scale * (-gradient + alpha * w)

    def curvature_times(v, vector):
        product = design.T @ (row_curvatures(scale * v) * (design @ (scale * vector)))
        return scale * (product + alpha * scale * vector)

    scale = 1 / np.sqrt(row_curvatures(start) @ design**2 + alpha)
    found = minimize(objective, start / scale, jac=True, hessp=curvature_times,
                     method="trust-ncg", options={"gtol": 1e-8 * max(1.0, float(np.sum(weights)))})
    mode = scale * found.x
    curvature = weighted_gram(design, row_curvatures(mode))
    curvature[np.diag_indices_from(curvature)] += alpha
    return mode, curvature


def weighted_gram(design, row_weights):
    """design' diag(row_weights) design, in blocks of rows on threads when it is large: during
    the passes NumPy's BLAS runs on one thread."""
    n_rows, n_columns = design.shape
    step = n_rows if n_rows * n_columns**2 <= THREADED_GRAM_PRODUCTS else pass_step(
        n_columns, None, n_rows)

    def block_gram(start):
        rows = slice(start, start + step)
        weighted = design[rows] * np.sqrt(row_weights[rows])[:, None]
        return weighted.T @ weighted

    if step == n_rows:
        return block_gram(0)
    with on_threads(block_gram, range(0, n_rows, step)) as blocks:
        return sum(blocks)


def laplace_log_evidence(design, labels, weights, alpha, mode, curvature):
    """The Laplace approximation's log marginal likelihood at the mode, without constants."""
    predictor = design @ mode
    log_likelihood = weights @ (labels * predictor - np.logaddexp(0.0, predictor))
    _, log_determinant = np.linalg.slogdet(curvature)
    return float(log_likelihood - 0.5 * alpha @ mode**2 + 0.5 * np.sum(np.log(alpha))
                 - 0.5 * log_determinant)


def settled_posterior(history, posterior, tolerance):
    """``posterior``, the model of a problem's latest pass, marked converged when it settles the
    passes: when its evidence is within ``tolerance`` of the pass before's (convergence: the
    functions that one more pass would still swap change the evidence by no more than a
    re-estimation that stops a fit), or when it keeps the functions of a pass further back with
    an evidence within ``tolerance`` of that pass's (a cycle, which would repeat: the model of
    largest evidence among the cycle's passes is returned instead). ``history`` holds the
    problem's earlier posteriors and gains this one.
    """
    evidence = posterior.log_marginal_likelihood_trace[-1]
    history.append(posterior)
    if len(history) > 1 and (abs(history[-2].log_marginal_likelihood_trace[-1] - evidence)
                             <= tolerance):
        return posterior._replace(converged=True)
    repeated = [position for position, earlier in enumerate(history[:-2])
                if np.array_equal(earlier.relevant, posterior.relevant)
                and abs(earlier.log_marginal_likelihood_trace[-1] - evidence) <= tolerance]
    if not repeated:
        return posterior
    cycle = history[repeated[-1] + 1:]
    best = max(cycle, key=lambda earlier: earlier.log_marginal_likelihood_trace[-1])
    return best._replace(converged=True, n_iter=posterior.n_iter)


def fit_by_passes(X, labels, weights, centres, kernel, kernel_params, settings, options,
                  progress=None):
    """One binary fit per column of ``labels`` over the kernel functions centred on ``centres``.

    Parameters
    ----------
    X : array or sparse matrix of shape (n_samples, n_features)
    labels : ndarray of shape (n_samples, n_problems)
        0/1 targets.
    weights : ndarray of shape (n_samples,) or None
    centres : array of shape (n_centres, n_features)
    kernel, kernel_params : the kernel
    settings : dict
        The estimator's engine settings (those of a binary fit).
    options : dict
        The private entry's options, without sample weights.
    progress : callable or None
        Called with the rows done during each pass.

    Returns
    -------
    posteriors : list of Posterior, one per problem, in the units of the kernel columns;
        ``n_iter`` counts the passes, and the trace holds the Laplace log evidence after each
        up to the one whose model is returned.
    nearest_counts : ndarray of shape (n_centres,)
        The weight of the rows nearest each centre.
    """
    fit_intercept = settings["use_bias"]
    # Passes end when one moves the evidence by at most the tolerance by which a fit stops
    # re-estimating.
    tolerance = options["tol"]
    n_problems, n_centres = labels.shape[1], centres.shape[0]
    row_weights = np.ones(X.shape[0]) if weights is None else weights
    gaussian = {**settings, "likelihood": Likelihood.Gaussian, "fixed_noise": True,
                "noise_std": 1.0, "verbose": False}
    models = np.zeros((n_problems, n_centres + bool(fit_intercept)))
    previous = [None] * n_problems
    settled = np.zeros(n_problems, dtype=bool)
    posteriors = [None] * n_problems
    history = [[] for _ in range(n_problems)]
    kept_kernel = (kernel_columns(X, centres, kernel, kernel_params, fit_intercept)
                   if X.shape[0] * models.shape[1] <= KEPT_KERNEL_VALUES else None)
    # A pass's Gaussian fit of each problem, its mode and its evidence, written to the problem's
    # own entries.
    def problem_pass(position, problem, sums):
        if kept_kernel is None:
            columns, targets, condensed_rows = condensed_problem(sums[position])
            result = engine_inference(gaussian, columns, targets, condensed_rows=condensed_rows,
                                      warm_start=previous[problem], **options)
        else:
            response, curvature = working_response(kept_kernel @ models[problem],
                                                   labels[:, problem])
            # The engine adds the intercept's column itself, last, as the sums have it.
            result = engine_inference(gaussian, kept_kernel[:, :n_centres], response,
                                      sample_weight=row_weights * curvature,
                                      warm_start=previous[problem], **options)
        relevant = result["relevant_idx"]
        alpha = result["alpha"] * result["column_scales"]**4
        design = (kernel_columns(X, centres[relevant[relevant < n_centres]], kernel,
                                 kernel_params, fit_intercept)
                  if kept_kernel is None else kept_kernel[:, relevant])
        mode, curvature = logistic_mode(design, labels[:, problem], row_weights, alpha,
                                        result["mean"])
        model = np.zeros(models.shape[1])
        model[relevant] = mode
        evidence = laplace_log_evidence(design, labels[:, problem], row_weights, alpha, mode,
                                        curvature)
        models[problem] = model
        previous[problem] = {"relevant_idx": relevant, "alpha": alpha, "beta": 1.0}
        # The evidence after every pass: the last pass's trace, and this one's.
        trace = np.append(history[problem][-1].log_marginal_likelihood_trace
                          if history[problem] else [], evidence)
        n_kept = len(relevant) - int(fit_intercept)
        posterior = Posterior(
            relevant=relevant[:n_kept], weights=mode, alpha=alpha,
            sigma=np.linalg.inv(curvature), beta=np.nan, n_iter=len(trace), converged=False,
            log_marginal_likelihood_trace=trace)
        posteriors[problem] = settled_posterior(history[problem], posterior, tolerance)
        settled[problem] = posteriors[problem].converged

    # Where the engine fits a problem on the kept kernel on one BLAS thread, the problems of a
    # pass run side by side instead, one on each thread BLAS may use, their mode searches on one
    # BLAS thread too. On sums the problems take turns: each holds its rows x kept design.
    side_by_side = (n_problems > 1 and kept_kernel is not None
                    and engine_problem_is_small(*kept_kernel.shape))
    for _ in range(MOST_PASSES):
        active = np.flatnonzero(~settled)
        # A settled problem's sums would not be read again: only the others' are formed.
        sums = (linearised_sums(X, labels[:, active], weights, models[active], centres, kernel,
                                kernel_params, fit_intercept, progress)
                if kept_kernel is None else None)
        if side_by_side:
            with engine_threads_for(*kept_kernel.shape), \
                    on_threads(lambda item: problem_pass(*item, sums), enumerate(active)) as done:
                for _ in done:
                    pass
        else:
            for position, problem in enumerate(active):
                problem_pass(position, problem, sums)
        if settled.all():
            break
    if kept_kernel is not None:
        return posteriors, nearest_counts(kept_kernel[:, :n_centres], row_weights)
    # The rows nearest each centre depend on the centres alone: any pass's count serves.
    return posteriors, sums[0].nearest_counts
