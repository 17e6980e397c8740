"""Where a kernel fit's candidate functions are centred: on every training row while the rows
are few, else on a set of centres drawn from the rows or given by the caller.

Every row a candidate makes a fit of N rows cost an N x N kernel and about N^2 work per
iteration; centres bound both by the number of centres, and a fit with Gaussian noise then
reads the rows once (:mod:`korvane._condensed`).
"""

import numbers

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_array

# "auto" offers every row as a candidate up to this many rows, and beyond it this many centres:
# the regression fits of the quality table (all within 1000 rows) keep every row, and beyond,
# the engine's work per iteration grows with the centres rather than with the rows.
EVERY_ROW_UP_TO = 1000
AUTO_CENTRES = 1000


class Centres:
    """The centres of a fit's candidate functions.

    Attributes
    ----------
    points : array or sparse matrix of shape (n_centres, n_features)
    rows : ndarray of shape (n_centres,) or None
        The training row of each centre; None for centres the caller gave.
    """

    def __init__(self, points, rows):
        self.points = points
        self.rows = rows

    def __len__(self):
        return self.points.shape[0]


def resolve_centres(candidates, X, sample_weight, random_state, training_rows):
    """The centres that ``candidates`` asks for over training inputs X, or None for every row.

    Parameters
    ----------
    candidates : "auto", int or array-like of shape (n_centres, n_features)
    X : array or sparse matrix of shape (n_samples, n_features)
        Validated training inputs, rows of weight zero removed.
    sample_weight : ndarray of shape (n_samples,) or None
    random_state : int, RandomState instance or None
    training_rows : callable
        ``training_rows(X, rows)``, the given rows of X in memory.

    Returns
    -------
    Centres or None
    """
    n_samples = X.shape[0]
    if isinstance(candidates, str):  # "auto"
        if n_samples <= EVERY_ROW_UP_TO:
            return None
        n_centres = AUTO_CENTRES
    elif isinstance(candidates, numbers.Integral):
        if candidates >= n_samples:
            return None
        n_centres = int(candidates)
    else:
        points = check_array(candidates, accept_sparse=("csr", "csc"), dtype=np.float64,
                             input_name="candidates")
        if points.shape[1] != X.shape[1]:
            raise ValueError(f"candidates has {points.shape[1]} features, but X has "
                             f"{X.shape[1]}; centres are points of the input space.")
        return Centres(points, None)
    rows = random_rows(X, n_centres, sample_weight, random_state)
    return Centres(training_rows(X, rows), rows)


def random_rows(X, n_drawn, sample_weight, random_state):
    """The positions of ``n_drawn`` distinct rows of X drawn at random, each as likely as its
    weight says (all alike for None); ascending. The centres are drawn so: k-means++ seeding
    spreads them more evenly, but fits on its centres were no better on the benchmark's
    friedman1, and its draw costs a pass per centre."""
    rng = check_random_state(random_state)
    probabilities = None if sample_weight is None else sample_weight / np.sum(sample_weight)
    return np.sort(rng.choice(X.shape[0], n_drawn, replace=False, p=probabilities))


def nearest_counts(kernel_columns, weights):
    """The weight of the rows whose largest kernel value is with each centre (one column of
    ``kernel_columns`` per centre)."""
    return np.bincount(np.argmax(kernel_columns, axis=1), weights=weights,
                       minlength=kernel_columns.shape[1]).astype(np.float64)


def available_memory():
    """Bytes the system can give without swapping (Linux's MemAvailable); None where that is
    not known."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def out_of_memory(what, shape, copies=1, available=None):
    """The MemoryError of a fit whose ``copies`` arrays of ``shape`` (for ``what``) could not be
    allocated, or would not fit in the ``available`` bytes: how much it needed, and what to
    do."""
    needed = copies * 8 * np.prod(shape, dtype=np.float64) / 2**30
    beyond = ("could be allocated" if available is None
              else f"the {available / 2**30:.3g} GiB of memory available")
    return MemoryError(
        f"Holding {what} needs {needed:.3g} GiB ({copies} x {' x '.join(map(str, shape))} "
        f"doubles), more than {beyond}. Use fewer centres (candidates=<int>, or "
        "candidates='auto').")


def allocated(shape, what, copies=1, peak_copies=None):
    """``copies`` zero arrays of ``shape``, or :func:`out_of_memory`'s error: where they cannot
    be allocated, or where the ``peak_copies`` such arrays (``copies`` by default) that the
    caller holds at once at its peak would not fit in the memory available. Linux grants large
    allocations that it cannot back, and ends the process when it comes to touch them: the
    check comes first."""
    peak_copies = copies if peak_copies is None else peak_copies
    available = available_memory()
    if available is not None and peak_copies * 8 * np.prod(shape, dtype=np.float64) > available:
        raise out_of_memory(what, shape, peak_copies, available)
    try:
        return [np.zeros(shape, order="F") for _ in range(copies)]
    except MemoryError as error:
        raise out_of_memory(what, shape, copies) from error
