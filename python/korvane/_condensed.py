"""Kernel fits over candidate centres with Gaussian noise, in one pass over the rows: the rows
condensed, block by block, to the sums that such a fit reads, and those sums handed to the
engine as a small problem whose fit is the fit of the rows.

With Phi the N x C kernel between the rows and the centres (a column of ones last for the
intercept), W the row weights and t the targets, the fit reads the rows only through
G = Phi' W Phi, b = Phi' W t, t' W t, sum(w) and the targets' weighted mean. Each block of rows
adds its share to them and is dropped, so memory holds G and one block, never N x C. Any
R (r x C) with R' R = G and z with R' z = b then stand in for the rows (the engine's condensed
rows): a Cholesky factor of G is one, cheaper than the pass itself.

Calibration folds split the rows by position (fold f holds rows f, f + k, f + 2k, ...); the
sums are kept per fold, so that the sums of the rows a fold leaves in are the totals minus the
fold's own, and each fold's fit costs no further pass.

The blocks' sums are added with their rounding errors carried along (:class:`PartialSums`), so
that the rows' sums come out the same whether one process adds the blocks in order or the
workers of a cluster add chunks of them pairwise: a fit then depends on the rows, not on how
they were split. Blocks start at multiples of :func:`pass_step` from the first row.
"""

from collections import deque
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import NamedTuple

import numpy as np
from scipy.linalg import lapack, solve_triangular
from scipy.special import expit
from sklearn import config_context, get_config

from ._blas_threads import most_blas_threads, numpy_blas_on_one_thread
from ._centres import allocated, nearest_counts
from ._kernel_values import kernel_values

# Rows per block are chosen so that a block's kernel against the centres holds about this many
# values (64 MiB): large enough for BLAS to run at full speed, small beside G for many centres.
_BLOCK_VALUES = 1 << 23
# Arrays of the Gram matrix's size that a pass holds at its peak besides the folds' sums and the
# blocks' sums in flight. The blocks are added in place; adding the folds' sums into their total
# at the end holds four more (the total's two parts and their copies), in the room of the
# blocks' sums, of which at least two have been freed by then whenever there are folds to add.
_ADDITION_TEMPORARIES = 2

# A pass over few rows is still cut into this many blocks, so that the threads share it.
_FEWEST_BLOCKS = 4

# Added to the diagonal of G, relative to its largest entry, before the plain Cholesky factor.
_RIDGE = 1e-13

# The least curvature a row of a logistic likelihood is given (at |a| of about 23).
_SMALLEST_CURVATURE = 1e-10


class RowSums(NamedTuple):
    """Sums over a set of rows, each row counting its weight w.

    Attributes
    ----------
    gram : ndarray of shape (n_columns, n_columns)
        Phi' W Phi, the upper triangle only (the lower is not kept up to date).
    products : ndarray of shape (n_columns, n_targets)
        Phi' W T for the target columns T.
    target_squares : ndarray of shape (n_targets,)
        sum_n w_n t_n^2 per target column.
    target_sums : ndarray of shape (n_targets,)
        sum_n w_n t_n.
    weight : float
        sum_n w_n.
    nearest_counts : ndarray of shape (n_centres,)
        The weight of the rows whose largest kernel value is with each centre.
    """

    gram: np.ndarray
    products: np.ndarray
    target_squares: np.ndarray
    target_sums: np.ndarray
    weight: float
    nearest_counts: np.ndarray

    def __sub__(self, other):
        return RowSums(*(mine - theirs for mine, theirs in zip(self, other)))

    def __add__(self, other):
        return RowSums(*(mine + theirs for mine, theirs in zip(self, other)))


def _two_sum(first, second):
    """first + second rounded, and the rounding error: exactly first + second = sum + error."""
    total = first + second
    second_part = total - first
    return total, (first - (total - second_part)) + (second - second_part)


class PartialSums(NamedTuple):
    """RowSums over some of the rows (``high``) and the rounding errors of the additions that
    made them (``low``): high + low carries about twice the digits of a double, so that sums of
    the same rows in any order or grouping round to the same :meth:`rounded`."""

    high: RowSums
    low: RowSums

    def __add__(self, other):
        copied = PartialSums(*(sums._replace(gram=sums.gram.copy(order="F"))
                               for sums in self))
        return _accumulated(copied, other.high, other.low)

    def plus(self, rows):
        """These sums and the RowSums ``rows`` of more rows. These sums are consumed: their
        Gram matrices are written in place, so that the addition holds no more."""
        if self.high.weight == 0.0:
            # No weight yet: every sum is zero, and adding to zeros is exact.
            return PartialSums(rows, self.low)
        return _accumulated(self, rows)

    def rounded(self):
        return self.high + self.low


def _accumulated(sums, addend, addend_low=None):
    """PartialSums ``sums`` and the RowSums ``addend`` (with rounding errors ``addend_low``),
    the Gram matrices' upper triangles added into those of ``sums`` in place."""
    from . import _engine

    _engine.add_upper_with_errors(sums.high.gram, sums.low.gram, addend.gram,
                                  None if addend_low is None else addend_low.gram)
    pairs = [_two_sum(mine, theirs) for mine, theirs in zip(sums.high[1:], addend[1:])]
    # The Gram matrices' errors are carried above; only the other sums' are added here.
    carried = (sums.low[1:] if addend_low is None
               else [mine + theirs for mine, theirs in zip(sums.low[1:], addend_low[1:])])
    return PartialSums(RowSums(sums.high.gram, *(total for total, _ in pairs)),
                       RowSums(sums.low.gram, *(low + error
                                                for low, (_, error) in zip(carried, pairs))))


def block_rows(n_centres):
    """Rows per block for kernels against ``n_centres`` centres."""
    return max(1, _BLOCK_VALUES // max(n_centres, 1))


def kernel_columns(X, centres, kernel, kernel_params, fit_intercept):
    """The kernel between rows X and the centres, dense and in Fortran order (the column order
    BLAS reads), with a column of ones last for the intercept."""
    n_centres = centres.shape[0]
    # Built as its transpose, centres x rows in C order: a named kernel is computed that way
    # round (they are all symmetric), so that no transposing copy is made; a callable, which
    # need not be, is called with a row first, as prediction calls it.
    stacked = np.empty((n_centres + bool(fit_intercept), X.shape[0]))
    if n_centres and callable(kernel):
        kernel_values(X, centres, kernel, kernel_params, out=stacked[:n_centres].T)
    elif n_centres:  # else a model of its intercept alone
        kernel_values(centres, X, kernel, kernel_params, out=stacked[:n_centres])
    if fit_intercept:
        stacked[-1] = 1.0
    return stacked.T


def pass_step(n_columns, n_folds, n_rows):
    """Rows per block of :func:`row_sums` over ``n_rows`` rows: at most :func:`block_rows`, few
    enough that there are :data:`_FEWEST_BLOCKS` blocks for the threads, and a whole number of
    fold cycles, so that every block's first row is in the fold of the pass's first row."""
    groups = n_folds or 1
    rows = min(block_rows(n_columns), -(-n_rows // _FEWEST_BLOCKS))
    return max(groups, rows - rows % groups)


def blocks_held():
    """How many blocks :func:`on_threads` holds at most: the one being read, and one computed
    ahead per thread."""
    return most_blas_threads() + 1


@contextmanager
def on_threads(compute, items):
    """``compute`` of each of ``items`` (the blocks of a pass, say), in their order, computed on
    as many threads as BLAS may use, with NumPy's and SciPy's BLAS on one thread in each, and
    in the caller's scikit-learn configuration (which is the thread's own): an estimator fitted
    there is a fit nested in the caller's, as it would be in the caller's thread. At most one
    item per thread is computed ahead of the one being read: where reading a block (adding its
    sums) is slower than computing one, as with many centres, the blocks would otherwise pile
    up in memory."""
    threads = most_blas_threads()
    config = get_config()

    def compute_in_callers_config(item):
        with config_context(**config):
            return compute(item)

    with numpy_blas_on_one_thread():
        pool = ThreadPoolExecutor(threads)
        try:
            yield _read_in_order(pool, compute_in_callers_config, items, threads)
        finally:
            pool.shutdown(cancel_futures=True)


def _read_in_order(pool, compute, items, ahead):
    pending = deque()
    for item in items:
        pending.append(pool.submit(compute, item))
        if len(pending) > ahead:
            yield pending.popleft().result()
    while pending:
        yield pending.popleft().result()


def _empty_sums(gram, n_targets, n_centres):
    return RowSums(gram, np.zeros((gram.shape[0], n_targets)), np.zeros(n_targets),
                   np.zeros(n_targets), 0.0, np.zeros(n_centres))


def _block_sums(columns, targets, weights, nearest):
    """The sums of the rows of one block: their kernel columns, targets (rows x n_targets) and
    weights, and the weight of those rows nearest each centre."""
    root_weights = np.sqrt(weights)[:, None]
    weighted = columns * root_weights
    # NumPy forms a matrix's product with its own transpose as a symmetric rank-k update, at half
    # a product's cost, and releases the interpreter lock while it runs, so that the blocks'
    # threads run at once (SciPy's BLAS wrappers hold the lock). The product is symmetric: its
    # transpose is the Fortran-ordered view the Gram matrices are kept in.
    gram = (weighted.T @ weighted).T
    return RowSums(gram, weighted.T @ (targets * root_weights), weights @ targets**2,
                   weights @ targets, float(np.sum(weights)), nearest)


def _in_place_sum(total, part):
    """RowSums ``total`` plus ``part``, the Gram matrix added into ``total``'s."""
    gram = total.gram
    gram += part.gram
    return RowSums(gram, *(mine + theirs for mine, theirs in zip(total[1:], part[1:])))


def row_sums(X, targets, weights, centres, kernel, kernel_params, fit_intercept, n_folds=None,
             progress=None, first_row=0, all_rows=None):
    """The sums of every row, and of every calibration fold's rows, in one pass over blocks.

    Parameters
    ----------
    X : array or sparse matrix of shape (n_samples, n_features)
    targets : ndarray of shape (n_samples, n_targets)
    weights : ndarray of shape (n_samples,) or None
    centres : array of shape (n_centres, n_features)
    kernel, kernel_params : the kernel, as :func:`sklearn.metrics.pairwise.pairwise_kernels`
        takes it
    fit_intercept : bool
    n_folds : int or None
        Keep the sums of each calibration fold as well.
    progress : callable or None
        Called with the number of rows done after each block.
    first_row : int
        The position of X's first row among all the training rows, which places each row in
        its fold. A multiple of :func:`pass_step` gives the blocks a pass over all the rows
        from the first would give.
    all_rows : int or None
        The number of all the training rows, of which X may be a part; None: X's.

    Returns
    -------
    total : PartialSums
    folds : list of PartialSums (empty without ``n_folds``)
        :func:`combined` adds those of disjoint rows; :func:`rounded_result` gives their
        RowSums.
    """
    n_samples = X.shape[0]
    n_centres = centres.shape[0]
    n_columns = n_centres + bool(fit_intercept)
    weights = np.ones(n_samples) if weights is None else np.asarray(weights, dtype=np.float64)
    targets = np.asarray(targets, dtype=np.float64).reshape(n_samples, -1)
    groups = n_folds or 1
    # Each fold's sums and their rounding errors; at the peak, besides them, every fold's sums
    # of each block held (see on_threads) and the temporaries of an addition.
    grams = allocated((n_columns, n_columns), "the sums over the centres" +
                      (f" of the {groups} calibration folds (calibration_folds=None sums the "
                       "rows once)" if n_folds else ""), 2 * groups,
                      peak_copies=(2 + blocks_held()) * groups + _ADDITION_TEMPORARIES)
    sums = [PartialSums(_empty_sums(grams[2 * group], targets.shape[1], n_centres),
                        _empty_sums(grams[2 * group + 1], targets.shape[1], n_centres))
            for group in range(groups)]
    step = pass_step(n_columns, n_folds, n_samples if all_rows is None else all_rows)

    def block_sums(start):
        """The sums of each fold's rows in the block from ``start``, with their folds."""
        stop = min(start + step, n_samples)
        columns = kernel_columns(X[start:stop], centres, kernel, kernel_params, fit_intercept)
        by_fold = []
        for offset in range(groups):
            rows = slice(start + offset, stop, groups)
            fold_columns = columns[offset::groups]
            by_fold.append(((first_row + offset) % groups, _block_sums(
                fold_columns, targets[rows], weights[rows],
                nearest_counts(fold_columns[:, :n_centres], weights[rows]))))
        return by_fold

    # BLAS on one thread computes a block the same way wherever it runs, in this process or on
    # a cluster's worker (with more threads, OpenBLAS rounds the Gram matrix differently), so
    # the blocks run on threads of their own instead; a few blocks' sums wait at most.
    starts = range(0, n_samples, step)
    with on_threads(block_sums, starts) as blocks:
        for start, block in zip(starts, blocks):
            for group, rows_sums in block:
                sums[group] = sums[group].plus(rows_sums)
            if progress is not None:
                progress(min(start + step, n_samples))
    return added(sums), (sums if n_folds else [])


def linearised_sums(X, labels, weights, models, centres, kernel, kernel_params, fit_intercept,
                    progress=None):
    """For each binary problem, the sums of the weighted Gaussian problem that stands in for its
    logistic likelihood near a model (the Laplace approximation's curvature and working
    response), in one pass over blocks of rows whose kernel columns every problem shares.

    At the model's linear predictor a and probability p = 1 / (1 + exp(-a)), row n weighs
    w_n c_n and has the target a_n + (t_n - p_n) / c_n, with c_n its curvature p_n (1 - p_n),
    or, where the model gets it wrong, the tangent bound's (:func:`working_response`): a
    Gaussian fit of unit noise on these rows has the logistic posterior's mode when the model
    is at that mode, and its curvature but for the rows the model gets wrong.

    Parameters
    ----------
    X : array or sparse matrix of shape (n_samples, n_features)
    labels : ndarray of shape (n_samples, n_problems)
        0/1 targets of each problem.
    weights : ndarray of shape (n_samples,) or None
    models : ndarray of shape (n_problems, n_columns)
        Each problem's weights on the centres' columns, the intercept's last.
    centres, kernel, kernel_params, fit_intercept, progress : as for :func:`row_sums`

    Returns
    -------
    list of RowSums, one per problem, each of one target column; their ``nearest_counts``
    weigh the rows by ``weights`` alone, as the other sums' do.
    """
    n_samples, n_centres = X.shape[0], centres.shape[0]
    n_columns = n_centres + bool(fit_intercept)
    weights = np.ones(n_samples) if weights is None else np.asarray(weights, dtype=np.float64)
    grams = allocated((n_columns, n_columns), "the sums over the centres of each problem",
                      labels.shape[1], peak_copies=(1 + blocks_held()) * labels.shape[1])
    sums = [_empty_sums(gram, 1, n_centres) for gram in grams]
    step = pass_step(n_columns, None, n_samples)

    def block_sums(start):
        """Each problem's sums over the block of rows from ``start``."""
        stop = min(start + step, n_samples)
        columns = kernel_columns(X[start:stop], centres, kernel, kernel_params, fit_intercept)
        # The rows' nearest centres do not depend on the problem: found once per block.
        nearest = nearest_counts(columns[:, :n_centres], weights[start:stop])
        block = []
        for problem, predictor in enumerate((columns @ models.T).T):
            response, curvature = working_response(predictor, labels[start:stop, problem])
            block.append(_block_sums(columns, response[:, None], weights[start:stop] * curvature,
                                     nearest))
        return block

    # As in row_sums, the blocks run on threads of their own; they are added in the order of the
    # rows, however the threads finish.
    starts = range(0, n_samples, step)
    with on_threads(block_sums, starts) as blocks:
        for start, block in zip(starts, blocks):
            sums = [_in_place_sum(total, part) for total, part in zip(sums, block)]
            stop = min(start + step, n_samples)
            if progress is not None:
                progress(stop)
    return sums


def working_response(predictor, labels):
    """The working response and curvature of a logistic likelihood's rows at linear predictor
    ``predictor``.

    A row the model gets right weighs its curvature p (1 - p). A row it gets wrong weighs
    tanh(a / 2) / (2 a) instead, the curvature of the tangent bound of Jaakkola and Jordan:
    a quadratic below the row's log-likelihood everywhere, with its value and slope at a.
    With p (1 - p), which vanishes as |a| grows, a row the model is sure of and wrong would
    promise a Gaussian fit gains that grow with the square of the distance it moves, where
    its log-likelihood grows no faster than that distance: the fit held to that curvature
    added function after function, chasing such rows, up to its iteration limit. The slope
    is kept, so that at a posterior mode the Gaussian problem's gradient is the logistic
    one."""
    probability = expit(predictor)
    # Rows the model is sure of carry next to no weight; a floor keeps their working
    # targets finite.
    curvature = np.maximum(probability * (1 - probability), _SMALLEST_CURVATURE)
    wrong = np.flatnonzero((labels - 0.5) * predictor < 0)
    bound = np.tanh(predictor[wrong] / 2) / (2 * predictor[wrong])
    curvature[wrong] = np.maximum(curvature[wrong], bound)
    return predictor + (labels - probability) / curvature, curvature


def combined(first, second):
    """Two results of :func:`row_sums` over disjoint rows, as one."""
    return first[0] + second[0], [mine + theirs for mine, theirs in zip(first[1], second[1])]


def rounded_result(result):
    """A result of :func:`row_sums` as RowSums: the total and the folds'."""
    total, folds = result
    return total.rounded(), [fold.rounded() for fold in folds]


def added(sums):
    """The sum of a non-empty list of RowSums or of PartialSums."""
    total = sums[0]
    for more in sums[1:]:
        total = total + more
    return total


def condensed_problem(sums, target=0):
    """The engine's stand-in for the rows behind ``sums``: columns R and targets z with
    R' R = G and R' z = b for target column ``target``, and the numbers of its condensed rows.

    R is the Cholesky factor of G plus a ridge of 1e-13 of its largest diagonal entry; where
    even that is numerically singular, as a kernel's Gram matrix over many close centres can
    be, the pivoted Cholesky factor of G, cut where G's remaining diagonal falls to rounding
    (LAPACK's own tolerance): the directions cut carry no more than rounding of G.

    Returns
    -------
    columns : ndarray of shape (rank, n_columns)
    condensed_targets : ndarray of shape (rank,)
    condensed_rows : dict
        The private entry's ``condensed_rows``.
    """
    n_columns = sums.gram.shape[0]
    # Both factorisations read the upper triangle of G, which the pass keeps. The plain one is
    # several times faster; the pivoted one gives G[p][:, p] = U' U for the pivots p. A ridge of
    # rounding's size (1e-13 of G's largest diagonal entry, far below what the fit can resolve)
    # lets the plain one through on most numerically singular G.
    ridged = sums.gram.copy(order="F")
    ridged[np.diag_indices(n_columns)] += _RIDGE * np.max(np.diagonal(sums.gram), initial=0.0)
    # On one thread: a factor's rounding changes with the number of threads, and the sequential
    # fit would carry that far, to a model that depended on the machine's cores.
    with numpy_blas_on_one_thread():
        factor, info = lapack.dpotrf(ridged, lower=0, clean=1, overwrite_a=1)
        if info == 0:
            rank, pivots, upper = n_columns, np.arange(n_columns), factor
        else:
            factor, pivots, rank, info = lapack.dpstrf(sums.gram, lower=0)
            if info < 0:
                raise ValueError(
                    f"the Gram matrix of the centres is unusable (LAPACK info {info})")
            pivots = pivots - 1
            upper = np.triu(factor[:rank])
        condensed_targets = solve_triangular(upper[:, :rank],
                                             sums.products[pivots[:rank], target],
                                             trans="T", lower=False)
    columns = np.zeros((rank, n_columns), order="F")
    columns[:, pivots] = upper
    weight = sums.weight
    mean = sums.target_sums[target] / weight
    deviations = sums.target_squares[target] - weight * mean**2
    variance = max(deviations, 0.0) / (weight - 1 if weight > 1 else weight)
    offset = sums.target_squares[target] - float(condensed_targets @ condensed_targets)
    return columns, condensed_targets, {
        "observation_count": float(weight),
        "target_variance": float(variance),
        "residual_offset": max(float(offset), 0.0),
    }
