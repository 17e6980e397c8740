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

Centres drawn from the rows are moved, as Tipping and Faul offered large data to a fit in turns:
after each of the first two passes, the centres that no problem keeps are replaced by the rows
that the models are least sure of, so that more of the rows are offered as candidates at no
cost in memory, in about as many passes.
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

# The passes after which the centres no problem keeps are replaced by fresh rows. On
# make_classification's 20 features with 1000 centres at 50 000 rows, two moves raised the
# evidence from -11 891 to -11 626 nats in as many passes (six) and cut the held-out error from
# 7.08 % to 6.76 % and the log-loss from 0.2288 to 0.2260, at 7 % more time; a third and a
# fourth raised the evidence further (to -11 546) but not the held-out figures (6.88 % and
# 6.72 %, 0.2266 and 0.2262), and cost a pass each. At 2000 rows, over eight draws of the
# centres, the error went from 10.29 % to 10.01 % on average (digits: the same within the
# draws' spread).
CENTRE_MOVES = 2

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


def laplace_log_evidence(predictor, labels, weights, alpha, mode, curvature):
    """The Laplace approximation's log marginal likelihood at the mode (whose linear predictor
    at the rows is ``predictor``), without constants."""
    log_likelihood = weights @ (labels * predictor - np.logaddexp(0.0, predictor))
    _, log_determinant = np.linalg.slogdet(curvature)
    return float(log_likelihood - 0.5 * alpha @ mode**2 + 0.5 * np.sum(np.log(alpha))
                 - 0.5 * log_determinant)


def least_sure_rows(predictors, excluded, n_rows):
    """The ``n_rows`` rows (ascending) whose smallest absolute log-odds over the problems
    (``predictors``, rows x problems) is smallest, leaving out the rows ``excluded``; of equal
    ones, the first rows. A function centred where the model is least sure can change the
    likelihood most, and the Laplace approximation weighs those rows most."""
    sureness = np.min(np.abs(predictors), axis=1)
    sureness[excluded] = np.inf
    return np.sort(np.argsort(sureness, kind="stable")[:n_rows])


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
                  progress=None, centre_rows=None):
    """One binary fit per column of ``labels`` over the kernel functions centred on ``centres``,
    or, for centres that are rows of X, on rows moved there (see ``centre_rows``).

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
    centre_rows : ndarray of shape (n_centres,) or None
        The row of X of each centre, when the centres are rows of X: then, after each of the
        first ``CENTRE_MOVES`` passes, the centres that no problem keeps are replaced by the
        rows of X, other than the kept centres', whose smallest absolute log-odds over the
        problems is smallest (:func:`least_sure_rows`), and the next pass continues from the
        models on the centres kept. None leaves the centres where they are.

    Returns
    -------
    posteriors : list of Posterior, one per problem, in the units of the kernel columns;
        ``n_iter`` counts the passes, and the trace holds the Laplace log evidence after each
        up to the one whose model is returned.
    nearest_counts : ndarray of shape (n_centres,)
        The weight of the rows nearest each centre.
    centre_rows : ndarray of shape (n_centres,) or None
        The row of X of each centre of the models returned, ascending; None when the centres
        were not rows of X.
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
    traces = [[] for _ in range(n_problems)]
    # Each problem's linear predictor at its latest mode, which says where it is least sure.
    predictors = np.zeros((X.shape[0], n_problems))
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
        predictors[:, problem] = design @ mode
        evidence = laplace_log_evidence(predictors[:, problem], labels[:, problem], row_weights,
                                        alpha, mode, curvature)
        models[problem] = model
        previous[problem] = {"relevant_idx": relevant, "alpha": alpha, "beta": 1.0}
        # The evidence after every pass, those before the centres moved too.
        traces[problem].append(evidence)
        trace = np.array(traces[problem])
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

    def move_centres():
        """Replace the centres no problem keeps by the rows the models are least sure of, and
        renumber the models, the warm starts and the kept kernel for the centres' new order
        (their rows ascending, as drawn). Models of their intercepts alone are as sure of every
        row: the centres stay."""
        nonlocal centres, centre_rows
        kept = np.unique(np.concatenate([posterior.relevant for posterior in posteriors]))
        if len(kept) in (0, n_centres):
            return
        fresh = least_sure_rows(predictors, centre_rows[kept], n_centres - len(kept))
        rows = np.concatenate([centre_rows[kept], fresh])
        order = np.argsort(rows)
        destination = np.empty(n_centres, dtype=int)  # of each of ``rows`` among the centres
        destination[order] = np.arange(n_centres)
        # Old column -> new; the intercept's column stays last.
        columns = np.append(kept, n_centres) if fit_intercept else kept
        renumbered = np.full(models.shape[1], -1)
        renumbered[kept] = destination[:len(kept)]
        if fit_intercept:
            renumbered[n_centres] = n_centres
        moved = np.zeros_like(models)
        moved[:, renumbered[columns]] = models[:, columns]
        models[:] = moved
        for problem in range(n_problems):
            previous[problem] = {**previous[problem],
                                 "relevant_idx": renumbered[previous[problem]["relevant_idx"]]}
            # A pass on other centres settles nothing against the passes before.
            history[problem].clear()
        settled[:] = False
        centre_rows = rows[order]
        centres = X[centre_rows]
        if kept_kernel is not None:
            kept_kernel[:, destination] = np.hstack([
                kept_kernel[:, kept], kernel_columns(X, X[fresh], kernel, kernel_params, False)])

    moves = CENTRE_MOVES if centre_rows is not None else 0
    for pass_number in range(MOST_PASSES):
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
        if pass_number < moves:
            move_centres()
        elif settled.all():
            break
    if kept_kernel is not None:
        return (posteriors, nearest_counts(kept_kernel[:, :n_centres], row_weights),
                centre_rows)
    # The rows nearest each centre depend on the centres alone: any pass's count since the last
    # move serves.
    return posteriors, sums[0].nearest_counts, centre_rows
