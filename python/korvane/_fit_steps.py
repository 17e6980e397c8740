"""The steps of a fit that depend on where the training data live, written down once as an
interface, and the implementation for data in memory. A Dask array brings its own
(:class:`korvane.dask._estimator_steps.DaskSteps`), which keeps the basis on the workers.

A fit validates its inputs, builds the candidate basis, runs the engine once per problem and
gathers the training rows that prediction needs: the estimators call nothing else that touches
the training data.
"""

import abc
import sys

import numpy as np
import scipy.sparse as sp
from joblib import effective_n_jobs
from sklearn.utils.parallel import Parallel, delayed
from sklearn.utils.validation import validate_data

from ._blas_threads import engine_inference
from ._centres import nearest_counts, out_of_memory
from ._condensed import kernel_columns, rounded_result, row_sums
from ._kernel_values import kernel_values


def is_precomputed(kernel):
    """Whether the caller passes kernel matrices instead of inputs."""
    return isinstance(kernel, str) and kernel == "precomputed"


def sparse_formats(kernel):
    """The SciPy sparse formats that inputs may keep for this kernel: the engine reads CSR and
    CSC storage in place (``validate_data`` converts any other format to CSR), and a kernel on
    sparse inputs is dense. A precomputed kernel matrix must be dense."""
    return False if is_precomputed(kernel) else ("csr", "csc")


def overflowed_kernel_message(kernel, inputs_checked=True):
    """What to say when the kernel of the inputs holds values that are not finite; without
    ``inputs_checked`` the inputs may hold such values themselves."""
    name = f"{kernel} kernel" if isinstance(kernel, str) else "kernel"
    cause = ("although X is finite: the kernel" if inputs_checked
             else "(X holds some, or the kernel")
    return (f"The {name} of X holds values that are not finite {cause}, or the variance of X "
            "from which gamma='scale' is resolved, overflowed"
            f"{'' if inputs_checked else ')'}. Scale X, for instance with "
            "sklearn.preprocessing.StandardScaler.")


def evaluates_kernel(kernel):
    """Whether the candidates are a kernel evaluated on the inputs, rather than the inputs
    themselves (None) or a kernel matrix the caller computed ("precomputed")."""
    return kernel is not None and not is_precomputed(kernel)


class FitSteps(abc.ABC):
    """What an estimator asks of its training data, wherever they live."""

    # Whether binary fits on centres may read the rows in passes (korvane._binary_passes);
    # otherwise they hold the kernel between the rows and the centres.
    fits_binary_problems_by_passes = False

    @abc.abstractmethod
    def validate(self, estimator, X, y, **check_params):
        """The training inputs and targets, checked as ``validate_data`` checks them (with
        ``check_params``), recording the estimator's ``n_features_in_`` and feature names.

        Returns
        -------
        X : array of shape (n_samples, n_features)
        y : ndarray of shape (n_samples,)
        """

    @abc.abstractmethod
    def check_finite(self, X):
        """Refuse validated training inputs that hold a value that is not finite, for a fit
        that builds no basis (whose column norms would otherwise show them)."""

    @abc.abstractmethod
    def candidate_basis(self, X, kernel, kernel_params):
        """The candidate basis functions evaluated at the training inputs.

        Parameters
        ----------
        X : array of shape (n_samples, n_features)
            Validated training inputs (for ``kernel="precomputed"``, the square training kernel
            matrix).
        kernel : str, callable or None
            A kernel that :func:`sklearn.metrics.pairwise.pairwise_kernels` knows, centred on
            the training inputs; None takes the input features themselves.
        kernel_params : dict
            Keyword arguments of the kernel.

        Returns
        -------
        basis of shape (n_samples, n_candidates)
            One column per candidate function: ``n_candidates`` is ``n_samples`` for a kernel
            and ``n_features`` for ``kernel=None``.
        """

    @abc.abstractmethod
    def centre_basis(self, X, centres, kernel, kernel_params, weights):
        """The kernel between the training inputs and the centres (n_samples x n_centres), the
        candidate basis of a fit whose functions are centred on ``centres``, and the weight of
        the rows nearest each centre (:func:`korvane._centres.nearest_counts`)."""

    @abc.abstractmethod
    def row_sums(self, X, targets, weights, centres, kernel, kernel_params, fit_intercept,
                 n_folds, progress):
        """The sums over the training rows that a fit with Gaussian noise on centred functions
        reads, in one pass over the rows: :func:`korvane._condensed.row_sums`."""

    @abc.abstractmethod
    def run_engine(self, basis, targets, settings, options):
        """Fit one relevance vector machine with the engine.

        Parameters
        ----------
        basis : what :meth:`candidate_basis` returned
        targets : ndarray of shape (n_samples,)
            Real targets for a regression, 0/1 labels for a binary classification.
        settings : dict
            Keyword arguments of ``_korvane_bindings.Korvane``.
        options : dict
            The settings that only the package's private entry ``korvane._engine`` takes.

        Returns
        -------
        dict
            The engine's result: "mean", "covariance", "relevant_idx", "alpha", "beta",
            "n_iter", "status", "log_marginal_likelihood_trace" and "column_scales", the
            norms by which it divided the kept columns.
        """

    @abc.abstractmethod
    def map(self, function, items, n_jobs):
        """``[function(item) for item in items]``, in up to ``n_jobs`` threads where the data
        allow; every call gives what it gives alone."""

    @abc.abstractmethod
    def training_rows(self, X, rows):
        """The given rows of the training inputs in memory: a NumPy array, or a SciPy sparse
        matrix for sparse inputs."""

    @abc.abstractmethod
    def gathered(self, X):
        """All the training inputs in memory, as :meth:`training_rows` holds them."""


class InMemorySteps(FitSteps):
    """Training data in NumPy arrays or SciPy sparse matrices (never densified: with
    ``kernel=None`` the sparse matrix is the basis)."""

    fits_binary_problems_by_passes = True

    def validate(self, estimator, X, y, **check_params):
        return validate_data(estimator, X, y, accept_sparse=sparse_formats(estimator.kernel),
                             **check_params)

    def check_finite(self, X):
        pass  # validate_data has refused them

    def candidate_basis(self, X, kernel, kernel_params):
        if kernel is None:
            return X
        if is_precomputed(kernel):  # checked to be square, and finite with X
            return kernel_values(X, None, kernel, kernel_params)
        n_samples = X.shape[0]
        try:
            basis = kernel_values(X, None, kernel, kernel_params)
        except MemoryError as error:
            raise MemoryError(
                f"The kernel of {n_samples} training rows is a {n_samples} x {n_samples} matrix "
                f"of {8 * n_samples**2 / 2**30:.3g} GiB, more than could be allocated. Centre "
                "the kernel functions on fewer points (candidates='auto' or an int), fit the "
                "input features themselves as candidates (kernel=None), or pass X as a "
                "dask.array, whose kernel is computed and kept in column chunks on the Dask "
                "workers.") from error
        # The extremes are NaN or infinite when any value is, and need no N x N mask.
        if not (np.isfinite(np.max(basis)) and np.isfinite(np.min(basis))):
            raise ValueError(overflowed_kernel_message(kernel))
        return basis

    def centre_basis(self, X, centres, kernel, kernel_params, weights):
        try:
            basis = kernel_columns(X, centres, kernel, kernel_params, fit_intercept=False)
        except MemoryError as error:
            raise out_of_memory("the kernel between the training rows and the centres",
                                (X.shape[0], centres.shape[0])) from error
        return basis, nearest_counts(basis, weights)

    def row_sums(self, X, targets, weights, centres, kernel, kernel_params, fit_intercept,
                 n_folds, progress):
        return rounded_result(row_sums(X, targets, weights, centres, kernel, kernel_params,
                                       fit_intercept, n_folds, progress))

    def run_engine(self, basis, targets, settings, options):
        # The engine reads a float64 basis in either order, and the arrays of CSR and CSC
        # storage, where they lie and casts anything else once itself: a copy here would double
        # the memory of a fit.
        return engine_inference(settings, basis if sp.issparse(basis) else np.asarray(basis),
                                np.asarray(targets), **options)

    def map(self, function, items, n_jobs):
        # Threads: the engine lets go of the interpreter lock while it reads an array or a sparse
        # matrix, and every fit works on copies of its own, so concurrent fits are the fits made
        # one at a time. Work for one thread runs here: joblib's dispatch costs about as much as
        # a small fit's engine.
        items = list(items)
        if len(items) <= 1 or effective_n_jobs(n_jobs) == 1:
            return [function(item) for item in items]
        return Parallel(n_jobs=n_jobs, prefer="threads")(delayed(function)(item)
                                                        for item in items)

    def training_rows(self, X, rows):
        return X[rows]

    def gathered(self, X):
        return X


def steps_for(X):
    """The fit steps for training inputs X: Dask's for a dask.array, else those in memory."""
    dask_array = sys.modules.get("dask.array")
    if dask_array is not None and isinstance(X, dask_array.Array):
        from .dask._estimator_steps import DaskSteps

        return DaskSteps()
    return InMemorySteps()
