"""Relevance vector classification: a sparse Bayesian kernel classifier with calibrated
probabilities, binary or one-vs-rest."""

from numbers import Real

import numpy as np
from scipy.special import logsumexp
from sklearn.base import ClassifierMixin, _fit_context
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.multiclass import check_classification_targets, unique_labels
from sklearn.utils.validation import _check_sample_weight

from _korvane_bindings import Likelihood

from ._base import BaseRelevanceVector
from ._fit_steps import steps_for
from ._indicator_widths import class_indicator_coefficients
from ._weights import rows_that_count


def _class_weighted_rows(class_weight, X, y, sample_weight):
    """Each row's weight, its sample weight times its class's weight, and the class weights.

    The class weights are those of the classes among the rows of positive sample weight,
    counted with those weights. A row whose class weighs 0 gets weight 0, so that it is
    removed like a row of sample weight 0.

    Returns
    -------
    row_weights : ndarray of shape (n_samples,), or ``sample_weight`` itself without class
        weights or without a row of positive weight (which :func:`rows_that_count` refuses)
    classes : ndarray of shape (n_classes,)
        The classes among the rows of positive sample weight, sorted.
    class_weights : ndarray of shape (n_classes,)
    """
    counted = (np.ones(len(y)) if sample_weight is None
               else _check_sample_weight(sample_weight, X, dtype=np.float64,
                                         ensure_non_negative=True))
    positive = counted > 0
    if not np.any(positive):
        return sample_weight, np.unique(y), np.ones(len(np.unique(y)))
    classes = np.unique(y[positive])
    class_weights = compute_class_weight(
        class_weight, classes=classes, y=y[positive],
        sample_weight=None if sample_weight is None else counted[positive])
    if class_weight is None:
        return sample_weight, classes, class_weights
    of_row = np.zeros(len(y))
    of_class = np.isin(y, classes)
    of_row[of_class] = class_weights[np.searchsorted(classes, y[of_class])]
    return counted * of_row, classes, class_weights


class RelevanceVectorClassifier(ClassifierMixin, BaseRelevanceVector):
    """Relevance vector machine for classification.

    A logistic model over candidate basis functions, by default a kernel centred on each
    training input, with an independent zero-mean Gaussian prior on each weight whose precision
    is fitted by maximising the marginal likelihood under a Laplace approximation of the
    posterior. Most precisions grow without bound, which removes their functions from the
    model: the fit keeps a few relevance vectors. Probabilities average the logistic function
    over the posterior of the weights and, for a kernel basis, of a function centred on the
    query that the model does not have: among the training inputs that function is pinned down
    and changes little; far from them its prior variance, the squared intercept b^2, moderates
    the log-odds b to about b / sqrt(1 + pi * b^2 / 8). The probabilities there are less sure
    than the intercept's logistic but do not tend to even odds: they keep the side of the
    class the intercept favours, and however lopsided the classes they stay below
    expit(sqrt(8 / pi)), the limit of that moderation as b grows. With ``kernel=None`` the
    model is linear in the features and extrapolates as such.

    Two classes make one binary problem; more classes make one problem per class against the
    rest, and the probabilities are the softmax of the problems' log-odds. Where a class is
    unlikely its log-odds against the rest are its log-probability up to a constant; where one
    class dominates the softmax is surer than renormalising each problem's probability.

    The gallery shows it at work: :ref:`sphx_glr_auto_examples_plot_two_class_boundary.py`,
    :ref:`sphx_glr_auto_examples_plot_reliability.py` and
    :ref:`sphx_glr_auto_examples_plot_log_marginal_likelihood.py`.

    Parameters
    ----------
    kernel : {"rbf", "linear", "poly", "sigmoid", "precomputed"}, callable or None, \
            default="rbf"
        The candidate basis functions. A kernel name that
        :func:`sklearn.metrics.pairwise.pairwise_kernels` knows (any of its kernels) gives one
        function per training input, the kernel centred there. "precomputed" takes ``X`` as the
        kernel matrix: of shape (n_samples, n_samples) in ``fit`` and (n_queries, n_samples)
        against the training inputs when predicting. A callable is called by
        ``pairwise_kernels`` on each pair of rows and returns their kernel value. None takes the
        input features themselves as the candidates, so that the fit selects features.
    gamma : {"scale", "auto", "evidence", "log_loss", "per-feature"}, float or array-like, \
            default="scale"
        Kernel coefficient of "rbf", "poly", "sigmoid" and the other kernels that have one,
        in inverse squared input units. "per-feature" gives the RBF kernel one coefficient
        per input feature, k(x, z) = exp(-sum_d gamma_d (x_d - z_d)^2): on at most 5000 rows
        drawn at random and the fit's own centres, the features scaled to unit variance, the
        regressor's "per-feature" learns coefficients by the evidence of a fit to the
        indicator of each class (of the second class alone for two classes; one regressor's
        fit, without calibration, per class otherwise, in up to ``n_jobs`` threads), and,
        each class's coefficients scaled to add up to that of the "scale" width on
        unit-variance features, their mean over the classes is the kernel's. The indicators'
        evidence decides how the width is shared among the features, so that a feature that
        does not separate the classes falls out of the kernel, and "scale" how wide it is;
        the features' units do not matter. It helps most where some features are irrelevant
        or in other units, and can predict worse than "scale" where every feature carries a
        little (see the user guide's kernel-width page). Kernels other than "rbf", and
        inputs of more than 1000 features, keep the "scale" width. "evidence" chooses the
        width whose fit has the largest approximate log marginal likelihood (the sum over
        the one-vs-rest problems of their Laplace approximations): starting from the "scale"
        value it tries widths a factor of two apart, wider and then narrower, while that
        rises, then refines the best by factors of 2**0.5 and 2**0.25. A width whose fit
        keeps most of its functions (see :class:`korvane.SparsityWarning`) is never chosen,
        nor approached by the refinement. The search fits on at most 5000 rows drawn at
        random, on the fit's own centres; each width tried costs such a fit. That
        approximation can favour kernels narrower than those that predict best, which is why
        it is not the default here. "log_loss" walks and refines the widths the same way for
        the width whose fits on three stratified folds of those rows give the held-out rows
        the smallest log-loss (the largest held-out log-likelihood, each row counting its
        weight), each fold's fit drawing its centres from its own rows: an honest criterion
        where the evidence misleads, at three fits on two thirds of the rows for each width
        tried. It excludes no width: the held-out rows judge a fit that keeps most of its
        functions as they judge any other. A class with a single row leaves the "scale"
        width. "scale" uses 1 / (n_features * X.var()) and "auto" uses 1 / n_features, as
        :class:`sklearn.svm.SVC` does. An array of n_features positive numbers gives the
        "rbf" kernel those coefficients, one per feature,
        k(x, z) = exp(-sum_d gamma_d (x_d - z_d)^2), as "per-feature" learns them.
    degree : int, default=3
        Degree of the "poly" kernel.
    coef0 : float, default=0.0
        Independent term of the "poly" and "sigmoid" kernels.
    fit_intercept : bool, default=True
        Add a constant basis function that stays in the model, practically unpenalised.
    selection : {"auto", "evidence", "bic", "ric"} or float, default="auto"
        How much a candidate must raise the log marginal likelihood to enter the model.
        "evidence" admits every candidate the marginal likelihood favours; "bic" asks for
        ln(n_samples) / 2 nats, the Bayesian information criterion's price of a parameter;
        "ric" for ln(n_candidates) nats, the risk inflation criterion's price of choosing among
        n_candidates; a number is the price in nats. "auto" is "ric" for ``kernel=None``, where
        the candidates are features to choose among, and "evidence" for a kernel basis, whose
        functions often gain little alone and much together.
    tol : float, default=0.01
        Each iteration takes the addition, deletion or re-estimation that raises the log
        marginal likelihood most (``prioritize_addition`` and ``prioritize_deletion`` decide
        between kinds). The fit stops when that best action gains nothing, or is a
        re-estimation that gains at most ``tol`` nats or changes its precision by less than
        0.1 %. An addition or a deletion that would gain less than that re-estimation is then
        not made: a fit may stop with candidates that would each raise the log marginal
        likelihood a little.
    max_iter : int, default=10000
        Largest number of iterations per problem; each adds, deletes or re-estimates one
        function.
    verbose : bool, default=False
        Print the engine's progress lines on standard output.
    prioritize_addition : bool, default=False
        Prefer adding a function to any other action whenever an addition that gains is proposed.
    prioritize_deletion : bool, default=True
        Prefer deleting a function to re-estimating one whenever a deletion that gains is proposed.
    candidates : "auto", int or array-like of shape (n_centres, n_features), default="auto"
        Where the kernel functions on offer are centred. "auto" centres one on every training
        row up to 1000 rows, and beyond that on 1000 rows drawn at random; an int draws that
        many rows (every row when it is at least n_samples); an array gives the centre points.
        The relevance vectors are the kept centres. On centres the fit reads the rows in
        passes: each weighs every problem's rows by the curvature of its Laplace approximation
        at its current mode, and the fit continues from its model on those rows (the
        n_samples x n_centres kernel, kept between passes while it holds at most 2**23 values)
        or on their sums over the centres (memory n_centres^2 per problem plus one block),
        until a pass's evidence is within ``tol`` of the pass before's, or a pass returns to the
        model of an earlier pass: such a cycle ends at its model of largest evidence.
        Centres drawn from the rows move: after each of the first two passes, those that no
        problem keeps are replaced by the rows the models are least sure of (the smallest
        absolute log-odds over the problems), unless every model keeps its intercept alone, and
        a pass settles only against a pass on the same centres (a fit that moves them makes at
        least four passes); given centre points stay. A dask.array's fit holds the n_samples x
        n_centres kernel on the workers instead, and its centres stay. Only for a kernel
        evaluated on the inputs: ``kernel=None`` and "precomputed" need "auto".
    random_state : int, RandomState instance or None, default=None
        Draws the centres from the rows, and the rows and folds of the width searches. Pass an
        int for the same centres, rows and folds at every fit.
    class_weight : dict, "balanced" or None, default=None
        Weight of the rows of each class, multiplied into ``sample_weight``: a dict maps class
        labels to weights (1 for a class it leaves out); "balanced" weighs each class by
        n_samples / (n_classes * its count), the counts and n_samples summing the sample
        weights; None weighs every class 1. A class of weight 0 is removed with its rows, as
        rows of sample weight 0 are.
    n_jobs : int or None, default=None
        Threads that fit the one-vs-rest problems of three or more classes at once; None means 1
        unless in a ``joblib.parallel_backend`` context, -1 means every core. The result does
        not depend on it. Dask inputs are fitted one problem at a time. A fit on centres in
        memory does not read it: each of its passes fits the problems side by side, one on each
        thread BLAS may use, where the engine fits each on the kept kernel on one BLAS thread
        (up to about 2000 rows on the default 1000 centres), and one after another otherwise.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        Class labels, sorted.
    class_weight_ : ndarray of shape (n_classes,)
        The weight of each class's rows, in the order of ``classes_``.
    relevant_indices_ : ndarray of shape (n_relevance_vectors,)
        Indices of the candidates kept by any problem, ascending: training rows for a kernel
        (the rows of ``candidates`` when it gives the centres), input features for
        ``kernel=None``.
    relevance_vectors_ : {ndarray, sparse matrix} of shape (n_relevance_vectors, n_features) \
            or None
        The kept training rows, the centres of the kept kernel functions, sparse when the
        training inputs were. None for
        ``kernel=None`` and "precomputed", where the candidates are not centred on rows.
    coef_ : ndarray of shape (n_problems, n_relevance_vectors)
        Posterior mode of each problem's weights on the kept functions, in log-odds per basis
        unit; 0 where a problem did not keep a function. ``n_problems`` is 1 for two classes
        (the log-odds of ``classes_[1]``) and ``n_classes`` otherwise (each class against the
        rest).
    intercept_ : ndarray of shape (n_problems,)
        Posterior mode of each problem's intercept, in log-odds; 0 with
        ``fit_intercept=False``.
    alpha_ : ndarray of shape (n_problems, n_relevance_vectors + fit_intercept)
        Prior precision of each weight, in inverse squared weight units: the kept functions in
        the order of ``relevant_indices_``, then the intercept. Infinite where a problem did not
        keep a function.
    sigma_ : ndarray of shape (n_problems, n_relevance_vectors + fit_intercept, \
            n_relevance_vectors + fit_intercept)
        Covariance of each problem's Laplace posterior, in the order of ``alpha_``: the inverse
        of ``Phi.T @ diag(p * (1 - p)) @ Phi + diag(alpha_)`` at the mode, over the functions
        the problem kept; zero rows and columns for the others.
    n_iter_ : ndarray of shape (n_problems,)
        Iterations run per problem; for a fit on centres in memory, passes over the rows.
    converged_ : ndarray of shape (n_problems,)
        False where a problem stopped at ``max_iter`` (on centres: where its passes did not
        settle within 50).
    log_marginal_likelihood_trace_ : list of n_problems ndarrays of shape (``n_iter_[i]``,)
        Approximate log marginal likelihood of each problem after each iteration (or pass);
        where passes ended in a cycle, after each pass up to the one whose model is kept, so
        that the trace is shorter than ``n_iter_[i]`` and ends at the kept model's evidence.
    gamma_ : float, ndarray of shape (n_features,) or None
        The kernel coefficient the fit used (one per feature when given so or learned with
        ``gamma="per-feature"``), None for a kernel without one.
    gamma_search_ : dict
        Only with ``gamma="evidence"`` or "log_loss": every single width tried, ascending (key
        "gamma"), and the approximate log marginal likelihood of its fit on the rows of the
        search ("log_marginal_likelihood"; NaN where that fit interpolated and was not
        admitted) or the held-out log-loss of its fits on the folds, per unit of weight
        ("log_loss").
    X_fit_ : {ndarray, sparse matrix} of shape (n_samples, n_features) or None
        The training inputs, against which a kernel is evaluated for the probabilities; with
        centres, the centres, each standing for the training rows nearest to it. None for
        ``kernel=None`` and "precomputed".
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (`n_features_in_`,)
        Names of features seen during ``fit``, when ``X`` has string column names.

    See Also
    --------
    RelevanceVectorRegressor : The same model for real targets.
    sklearn.svm.SVC : A kernel classifier with many more support vectors.

    Examples
    --------
    >>> import numpy as np
    >>> from korvane import RelevanceVectorClassifier
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(200, 2))
    >>> y = np.where(X[:, 0] * X[:, 1] > 0, "same sign", "opposite signs")
    >>> model = RelevanceVectorClassifier().fit(X, y)
    >>> model.classes_
    array(['opposite signs', 'same sign'], dtype='<U14')
    >>> model.predict([[0.3, 0.3], [-0.5, 1.0]])
    array(['same sign', 'opposite signs'], dtype='<U14')
    >>> model.predict_proba([[0.3, 0.3], [-0.5, 1.0]]).round(2)
    array([[0.02, 0.98],
           [1.  , 0.  ]])
    """

    _parameter_constraints: dict = {
        **BaseRelevanceVector._parameter_constraints,
        "gamma": [StrOptions({"scale", "auto", "evidence", "log_loss", "per-feature"}),
                  Interval(Real, 0.0, None, closed="neither"), "array-like"],
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }

    def __init__(
        self,
        kernel="rbf",
        *,
        gamma="scale",
        degree=3,
        coef0=0.0,
        fit_intercept=True,
        selection="auto",
        tol=0.01,
        max_iter=10000,
        verbose=False,
        prioritize_addition=False,
        prioritize_deletion=True,
        candidates="auto",
        random_state=None,
        class_weight=None,
        n_jobs=None,
    ):
        super().__init__(
            kernel,
            gamma=gamma,
            degree=degree,
            coef0=coef0,
            fit_intercept=fit_intercept,
            selection=selection,
            tol=tol,
            max_iter=max_iter,
            verbose=verbose,
            prioritize_addition=prioritize_addition,
            prioritize_deletion=prioritize_deletion,
            candidates=candidates,
            random_state=random_state,
            n_jobs=n_jobs,
        )
        self.class_weight = class_weight

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit the model.

        The fitted attributes change only when the whole fit has succeeded: a fit that fails
        or is interrupted leaves the previous model as it was.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training inputs; for ``kernel="precomputed"`` the (dense) kernel matrix of shape
            (n_samples, n_samples). A SciPy sparse matrix is never densified: with
            ``kernel=None`` the engine reads its CSR or CSC arrays in place (any other format
            is converted to CSR once), and a kernel is evaluated on it as
            :func:`sklearn.metrics.pairwise.pairwise_kernels` does.
        y : array-like of shape (n_samples,)
            Class labels of any kind: strings, -1 and +1, integers, ...
        sample_weight : array-like of shape (n_samples,) or float, default=None
            Non-negative weight of each row, by which its log-likelihood is multiplied, so that
            an integer weight fits as the row repeated that many times; the weights are counts
            of observations, not relative importances, and weights that add up to fewer than
            half the rows warn (:class:`korvane.SampleWeightWarning`). A row whose weight, its
            sample weight times its class's weight, is zero is removed before the fit, with the
            kernel function centred on it; its class too, when no other row has it. None weighs
            every row 1.

        Returns
        -------
        self : RelevanceVectorClassifier
            The fitted estimator.
        """
        return self._fit_all_or_nothing(X, y, sample_weight)

    def _fit(self, X, y, sample_weight):
        steps = steps_for(X)
        X, y = steps.validate(self, X, y, dtype=np.float64, ensure_min_samples=2)
        check_classification_targets(y)
        row_weights, weighted_classes, class_weights = _class_weighted_rows(
            self.class_weight, X, y, sample_weight)
        X, y, sample_weight, kept = rows_that_count(X, y, row_weights, self.kernel, self._warn)
        self.classes_ = unique_labels(y)
        if len(self.classes_) < 2:
            raise ValueError(
                "The number of classes has to be greater than one; got %d class"
                % len(self.classes_)
            )
        # LabelBinarizer's targets, one 0/1 column per class or, for two classes, that of
        # classes_[1], without its checks (which cost a small fit a sixth of its time).
        indicators = (np.searchsorted(self.classes_, y)[:, None]
                      == np.arange(len(self.classes_))).astype(int)
        problem_targets = indicators[:, [1]] if len(self.classes_) == 2 else indicators
        self.class_weight_ = class_weights[np.searchsorted(weighted_classes, self.classes_)]
        self._resolve_centres(steps, X, sample_weight)
        self._resolve_kernel_width(steps, X, y, sample_weight)
        posterior = self._fit_posteriors(steps, self._kernel_inputs(X), problem_targets,
                                         self._engine_settings(Likelihood.Bernoulli),
                                         sample_weight, training_inputs=X)
        self._record_kept_functions(steps, X, posterior.relevant, sample_weight, kept)
        self.coef_ = posterior.coef
        self.intercept_ = posterior.intercept
        self.alpha_ = posterior.alpha
        self.sigma_ = posterior.sigma
        self.n_iter_ = posterior.n_iter
        self.converged_ = posterior.converged
        self.log_marginal_likelihood_trace_ = posterior.log_marginal_likelihood_trace
        # Far from the data a function added at the query has the squared intercept as its
        # prior variance, which moderates the intercept's log-odds toward 0; the rows inform it
        # at the logistic's curvature where the model has not yet decided.
        self._query_prior_variance = self.intercept_**2
        self._curvature = np.full(len(self.intercept_), 0.25)
        self._sparsity_warning(self._n_candidates(X))

    def _width_search_params(self):
        # The rows of the search carry the class weights already.
        return {"class_weight": None}

    _per_feature_remedy = (", or learn one coefficient per feature from the class indicators "
                           "with gamma='per-feature'")

    def _unit_free_targets(self, y, sample_weight):
        return y  # class labels: no units

    def _unit_coefficients(self, rows):
        # One seed, drawn here, for the regressions in whichever threads they run.
        seed = check_random_state(self.random_state).randint(np.iinfo(np.int32).max)
        return class_indicator_coefficients(rows, self.fit_intercept, self.max_iter, self.n_jobs,
                                            seed)

    def _one_width_for_per_feature(self, rows, X, sample_weight):
        return self._resolve_gamma(X, sample_weight)  # "scale": the evidence's would mislead

    def _log_evidence(self):
        """The sum of the one-vs-rest problems' approximate log marginal likelihoods."""
        return float(sum(trace[-1] for trace in self.log_marginal_likelihood_trace_))

    def decision_function(self, X):
        """Compute the moderated log-odds of the queries.

        They are the posterior mean of the linear predictor, shrunk by its uncertainty: the
        mean activation m with variance s^2 becomes m / sqrt(1 + pi * s^2 / 8), whose logistic
        function is :meth:`predict_proba`. s^2 is the posterior variance of the kept
        weights' activation plus, for a kernel basis, v = k(x, x)^2 / (1 / b^2 + sum_n
        k(x_n, x)^2 / 4): the variance of a function centred on the query whose weight has the
        squared intercept b^2 as prior variance and which every training input x_n informs at
        the logistic's curvature at even odds, 1/4.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Query inputs; for ``kernel="precomputed"`` the kernel between the queries and the
            training inputs, of shape (n_queries, n_samples).

        Returns
        -------
        ndarray of shape (n_queries,) or (n_queries, n_classes)
            For two classes the log-odds of ``classes_[1]``; otherwise of each class against
            the rest.
        """
        mean, variance = self._linear_predictor_moments(X)
        log_odds = mean / np.sqrt(1.0 + np.pi / 8.0 * variance)
        return log_odds[:, 0] if len(self.classes_) == 2 else log_odds

    def predict_proba(self, X):
        """Class probabilities, averaged over the posterior of the weights.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Query inputs, as for :meth:`decision_function`.

        Returns
        -------
        ndarray of shape (n_queries, n_classes)
            Probability of each class in the order of ``classes_``; rows sum to one. With more
            than two classes, the softmax of the classes' moderated log-odds against the rest.
        """
        return np.exp(self.predict_log_proba(X))

    def predict_log_proba(self, X):
        """Logarithm of :meth:`predict_proba`.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Query inputs, as for :meth:`decision_function`.

        Returns
        -------
        ndarray of shape (n_queries, n_classes)
            Natural logarithm of each class probability, in the order of ``classes_``.
        """
        log_odds = self.decision_function(X)
        if log_odds.ndim == 1:  # the log-odds of classes_[1]: with 0 for classes_[0], a softmax
            log_odds = np.column_stack([np.zeros_like(log_odds), log_odds])  # is the logistic
        return log_odds - logsumexp(log_odds, axis=1, keepdims=True)

    def predict(self, X):
        """The class of highest probability.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_queries, n_features)
            Query inputs, as for :meth:`decision_function`.

        Returns
        -------
        ndarray of shape (n_queries,)
            Labels from ``classes_``. For two classes, ``classes_[1]`` where the log-odds are
            positive: moderation never changes their sign.
        """
        log_odds = self.decision_function(X)
        if log_odds.ndim == 1:
            return self.classes_[(log_odds > 0).astype(int)]
        return self.classes_[np.argmax(log_odds, axis=1)]
