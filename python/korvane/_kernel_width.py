"""The kernel's width: resolved from the inputs ("scale", "auto"), searched for by the evidence
("evidence") or, for the classifier, by held-out log-loss ("log_loss"), or one coefficient per
feature, given or learned by the evidence ("per-feature"; the classifier's from regressions on
its class indicators); and the warning for features whose spreads no one width suits."""

from numbers import Integral, Real
from typing import NamedTuple, Optional

import numpy as np
import scipy.sparse as sp
from sklearn.metrics.pairwise import KERNEL_PARAMS
from sklearn.utils import check_random_state

from ._blas_threads import (engine_problem_is_small, most_blas_threads,
                            numpy_blas_on_one_thread)
from ._centres import random_rows
from ._condensed import on_threads
from ._feature_widths import KeptModel, learn_feature_widths
from ._fit_steps import evaluates_kernel
from ._held_out_width import held_out_log_likelihood, stratified_folds
from ._warnings import FeatureSpreadWarning, SparsityWarning
from ._weights import column_variances, input_variance, weighted_mean
from ._targets import target_units
from ._width_search import FINE_REFINEMENTS, FIRST_STEP, best_grid_neighbour, best_width

# A kernel fit warns when its features' standard deviations differ by more than this factor.
SPREAD_RATIO_WARNED = 100.0
# gamma="per-feature" learns a coefficient per feature up to this many features (one width
# beyond).
MOST_FEATURES_LEARNED = 1000
# The width searches fit on at most this many rows; the single widths from which per-feature
# coefficients climb are chosen on at most this many of those.
SEARCH_ROWS = 5000
START_ROWS = 1000
# With every row a candidate, the per-feature climbs run side by side from this many rows.
SIDE_BY_SIDE_ROWS = 400


class SearchRows(NamedTuple):
    """What a width search fits on: inputs, targets and weights (None) of the rows, and the
    candidates ("auto", or the centres' points)."""

    X: object
    y: np.ndarray
    sample_weight: Optional[np.ndarray]
    candidates: object


def _single_precision(values):
    """Values rounded to single precision, kept as doubles."""
    return np.asarray(values, dtype=np.float32).astype(np.float64)


def _dense(X):
    """X as a C-ordered NumPy array, whatever its storage (sums then round alike)."""
    return np.ascontiguousarray(X.toarray() if sp.issparse(X) else X)


def _feature_variances(X, sample_weight):
    """Each feature's variance over the rows; a constant feature, which no kernel width
    concerns, counts the mean variance of the others (1 if none varies)."""
    variances = column_variances(X, sample_weight)
    varying = variances > 0
    variances[~varying] = np.mean(variances[varying]) if varying.any() else 1.0
    return variances


class KernelWidth:
    """What the estimators do to choose their kernel's width: ``_resolve_kernel_width`` sets
    ``_gamma``, ``_input_scale`` and the attributes ``gamma_`` (and ``gamma_search_``);
    ``_kernel_inputs`` gives the inputs as the kernel reads them."""

    # Where the estimator learns per-feature coefficients, the spread warning names that remedy.
    _per_feature_remedy = ""
    # Whether the searches' fits stop once they keep more than half their candidates, where they
    # are declared to interpolate whatever they do next: a too narrow width's fit would go on
    # adding functions, each iteration dearer than the last (on 800 rows of friedman1, a fit
    # that ends with 795 of them took nearly nine times as long as the fit one width wider).
    _probes_stop_once_interpolating = False

    def _resolve_gamma(self, X, sample_weight):
        """The kernel width as SVC resolves it: "scale" uses the variance of the inputs, each
        row counting as many times as its weight says."""
        if self._gamma_is("scale", "evidence", "per-feature", "log_loss"):  # the searches' start
            variance = input_variance(X, sample_weight)
            return 1.0 / (X.shape[1] * variance) if variance != 0 else 1.0
        if self._gamma_is("auto"):
            return 1.0 / X.shape[1]
        return self.gamma

    def _resolve_kernel_width(self, steps, X, y, sample_weight):
        """Set the kernel width the fit uses (``gamma_``; None for a kernel without one):
        resolved from the inputs, searched for with ``gamma="evidence"`` or "log_loss", or one
        coefficient per feature, given or learned with ``gamma="per-feature"``. Only a kernel
        needs one. The centres must be resolved first: the searches fit on them.

        Per-feature coefficients g make the RBF kernel of the inputs scaled by sqrt(g) with
        unit coefficient: ``_input_scale`` holds sqrt(g) (None for one width), and every
        kernel evaluation reads its inputs through :meth:`_kernel_inputs`."""
        self._input_scale = None
        # Only a search records its widths: a refit that searches none keeps no record of an
        # earlier fit's.
        vars(self).pop("gamma_search_", None)
        per_feature = self._per_feature_gamma(X.shape[1])
        if self._kernel_has_width() and per_feature is None and not self._gamma_is("per-feature"):
            self._warn_of_feature_spreads(X, sample_weight)
        if self._gamma_is("evidence", "per-feature", "log_loss") and self._kernel_has_width():
            # The search alternates between NumPy's products and the engine's fits.
            with numpy_blas_on_one_thread():
                self._gamma, per_feature = self._searched_width(steps, X, y, sample_weight)
        else:
            self._gamma = (self._resolve_gamma(X, sample_weight)
                           if evaluates_kernel(self.kernel) and per_feature is None else None)
        if per_feature is not None:
            self._input_scale = np.sqrt(per_feature)
            self._gamma = 1.0
        self.gamma_ = (None if not self._kernel_has_width()
                       else per_feature if per_feature is not None else self._gamma)

    def _searched_width(self, steps, X, y, sample_weight):
        """The width the evidence (or held-out log-loss) chooses, recorded in
        ``gamma_search_``, and, for "per-feature" on the "rbf" kernel of at most
        ``MOST_FEATURES_LEARNED`` features, the coefficients learned (:meth:`_unit_coefficients`;
        else None, and one width, chosen by :meth:`_one_width_for_per_feature`)."""
        rows = self._search_rows(steps, X, y, sample_weight)
        if self._gamma_is("log_loss"):
            return self._held_out_best_width(rows, self._resolve_gamma(X, sample_weight)), None
        if self._gamma_is("per-feature"):
            if self.kernel == "rbf" and X.shape[1] <= MOST_FEATURES_LEARNED:
                # Per-feature coefficients are learned on the features scaled to unit variance,
                # so that no feature's units decide them. Variances that overflow leave one
                # width, whose kernel says what overflowed.
                rows = rows._replace(X=_dense(rows.X))
                variances = _feature_variances(rows.X, rows.sample_weight)
                if np.all(np.isfinite(variances)):
                    unit = 1.0 / variances
                    return None, unit * self._unit_coefficients(self._unit_free(rows, variances))
            return self._one_width_for_per_feature(rows, X, sample_weight), None
        return self._evidence_width(rows, X, sample_weight), None

    def _evidence_width(self, rows, X, sample_weight):
        """The one width whose fit on the search's ``rows`` has the largest evidence, searched
        for from "scale" (whose variance of inputs held by Dask costs a pass) and refined."""
        return self._evidence_search(rows, self._resolve_gamma(X, sample_weight),
                                     FINE_REFINEMENTS)[0].gamma

    # Where "per-feature" learns no coefficient per feature, it keeps the width "evidence" chooses.
    _one_width_for_per_feature = _evidence_width

    def _evidence_search(self, rows, start, refinements):
        """The width whose fit on the search's ``rows`` has the largest evidence, searched for
        from ``start`` (:func:`korvane._width_search.best_width`) and recorded in
        ``gamma_search_``; and the fit at each width tried."""
        probes = {}
        first = (start, start * 2.0**-FIRST_STEP)
        if self._probes_side_by_side(rows):
            with on_threads(lambda gamma: self._probe_fit(gamma, rows, report=False),
                            first) as fits:
                probes.update(zip(first, fits))

        def log_evidence_at(gamma):
            if gamma not in probes:
                probes[gamma] = self._probe_fit(gamma, rows, report=False)
            self._report_probe(gamma, probes[gamma])
            return probes[gamma].log_evidence

        search = best_width(log_evidence_at, start, refinements)
        self.gamma_search_ = {"gamma": search.tried_gamma,
                              "log_marginal_likelihood": search.tried_score}
        return search, probes

    def _unit_coefficients(self, rows):
        """Per-feature coefficients by the evidence on the search's ``rows``, whose features
        have unit variance: climbed from the single width the evidence chooses on the grid of
        factors of two (unrefined: the climb refines it, and the refinement's fits at narrow
        widths would be the search's dearest) and from its better grid neighbour, since one
        width's evidence says little of where per-feature coefficients climb to from it. The
        grid fits on at most ``START_ROWS`` of the rows, drawn at random: its fits at one width
        keep the most functions of the search's, and only seed the climbs, which fit on all
        the rows."""
        n_features = rows.X.shape[1]
        start_rows = self._start_rows(rows)
        search, probes = self._evidence_search(start_rows, 1.0 / n_features, ())
        starts = [width for width in (search.gamma, best_grid_neighbour(search))
                  if width is not None]
        seeds = [probes[width] if start_rows is rows
                 else probes[width]._replace(log_evidence=-np.inf) for width in starts]
        return self._learn_feature_widths(
            rows, [(np.full(n_features, width), seed) for width, seed in zip(starts, seeds)])

    def _start_rows(self, rows):
        """At most ``START_ROWS`` of the search's ``rows``, drawn at random (``rows`` itself
        when they are no more)."""
        if len(rows.y) <= START_ROWS:
            return rows
        drawn = random_rows(rows.X, START_ROWS, None, self.random_state)
        return rows._replace(
            X=rows.X[drawn], y=rows.y[drawn],
            sample_weight=None if rows.sample_weight is None else rows.sample_weight[drawn])

    def _held_out_best_width(self, rows, start):
        """The width whose fits on stratified folds of the search's ``rows`` give their held-out
        rows the largest log-likelihood (the smallest log-loss), searched for from ``start`` as
        the evidence's width is; ``start`` where a class has a single row.

        Each fold's fit draws its centres as ``candidates`` asks, from its own rows (unless
        the caller gave the centres' points), so that no held-out row is a centre, and a fold
        of fewer rows than the fit's centres offers its rows as a fit on them would. Every
        width's fits draw them alike, so that the widths are compared on the same centres."""
        X, y, sample_weight, given_centres = rows
        random_state = check_random_state(self.random_state)
        folds = stratified_folds(y, random_state)
        if folds is None:
            self.gamma_search_ = {"gamma": np.array([start]), "log_loss": np.array([np.nan])}
            return start
        candidates = (self.candidates if isinstance(self.candidates, (str, Integral))
                      else given_centres)
        centre_draws = random_state.randint(np.iinfo(np.int32).max)

        def log_likelihood_at(gamma):
            value = held_out_log_likelihood(
                lambda: self._probe(gamma, candidates).set_params(random_state=centre_draws),
                X, y, sample_weight, folds)
            if self.verbose:
                print(f"Width gamma={gamma:.6g}: held-out log-likelihood {value:.6g}", flush=True)
            return value

        search = best_width(log_likelihood_at, start)
        total_weight = len(y) if sample_weight is None else float(np.sum(sample_weight))
        self.gamma_search_ = {"gamma": search.tried_gamma,
                              "log_loss": -search.tried_score / total_weight}
        return search.gamma

    def _unit_free(self, rows, variances):
        """The search's rows (dense) and centres as the per-feature search reads them: each
        feature centred and scaled to unit variance, rounded to single precision, and the
        targets as :meth:`_unit_free_targets` gives them. Data in other units standardise to
        values that differ from these in their last bits only, which the rounding removes: the
        search, which would carry such differences far, is then the same search."""
        mean = weighted_mean(rows.X, rows.sample_weight, axis=0)
        scale = np.sqrt(variances)

        def standardised(points):
            return _single_precision((points - mean) / scale)

        candidates = (rows.candidates if isinstance(rows.candidates, str)
                      else standardised(_dense(rows.candidates)))
        return SearchRows(standardised(rows.X),
                          self._unit_free_targets(rows.y, rows.sample_weight),
                          rows.sample_weight, candidates)

    def _unit_free_targets(self, y, sample_weight):
        """The search's targets standardised as the fit standardises them, rounded to single
        precision (see :meth:`_unit_free`)."""
        units = target_units(y, sample_weight, self.fit_intercept)
        return _single_precision(units.standardised(y)) if units.scale > 0 else y

    def _learn_feature_widths(self, rows, starts):
        """Per-feature coefficients by the evidence (:mod:`korvane._feature_widths`) on the
        search's ``rows``, from ``starts``: pairs of coefficients and the fit the search made
        there. The climb reads the targets standardised, so that its steps and its stopping do
        not depend on their units."""
        X, y, sample_weight, _ = rows
        weights = np.ones(len(y)) if sample_weight is None else sample_weight
        offset = weighted_mean(y, sample_weight)
        scale = np.sqrt(weighted_mean((y - offset) ** 2, sample_weight))
        if not scale > 0:  # targets without spread: no width to learn
            return starts[0][0]

        def standardised(kept):
            # Weights in units of the standardised targets are 1 / scale of the caller's.
            return kept._replace(alpha=kept.alpha * scale**2, beta=kept.beta * scale**2)

        # The climbs from the starts run at once, on centres and on at least
        # SIDE_BY_SIDE_ROWS rows with every row a candidate; below, they take turns: there the
        # threads' contention for the interpreter lock cost as much as they saved (measured on
        # two cores: 1.00 to 1.05 times as long at 300 rows, 0.82 to 0.91 times at 400 to
        # 1000; on centres 0.93 times at 2000, 0.81 at 5000, 0.85 at 20 000).
        side_by_side = self._search_fits_are_small(rows) and (
            not isinstance(rows.candidates, str) or len(rows.y) >= SIDE_BY_SIDE_ROWS)
        return learn_feature_widths(lambda gamma: standardised(self._probe_fit(gamma, rows)), X,
                                    (y - offset) / scale, weights,
                                    [(gamma, standardised(fit)) for gamma, fit in starts],
                                    self.fit_intercept, self.tol, side_by_side=side_by_side)

    def _gamma_is(self, *names):
        return isinstance(self.gamma, str) and self.gamma in names

    def _per_feature_gamma(self, n_features):
        """Per-feature coefficients given as ``gamma``, checked; None for one width."""
        if isinstance(self.gamma, (str, Real)):
            return None
        gamma = np.asarray(self.gamma, dtype=np.float64)
        if self.kernel != "rbf":
            raise ValueError(f"gamma with one coefficient per feature needs kernel='rbf', not "
                             f"kernel={self.kernel!r}.")
        if gamma.shape != (n_features,) or not np.all(np.isfinite(gamma)) or np.any(gamma <= 0):
            raise ValueError(f"gamma with one coefficient per feature must hold {n_features} "
                             f"positive finite numbers (X has {n_features} features); got "
                             f"shape {gamma.shape}.")
        return gamma

    def _kernel_inputs(self, X):
        """Inputs as the kernel reads them: scaled by ``_input_scale`` for per-feature
        coefficients, else X itself."""
        if self._input_scale is None or X is None:
            return X
        if sp.issparse(X):
            return X @ sp.diags(self._input_scale)
        return X * self._input_scale

    def _kernel_centres(self):
        """The centres' points as the kernel reads them."""
        return self._kernel_inputs(self._centres.points)

    def _warn_of_feature_spreads(self, X, sample_weight):
        """Warn when one kernel width cannot suit every feature: their spreads differ by more
        than ``SPREAD_RATIO_WARNED`` (constant features aside)."""
        spreads = np.sqrt(column_variances(X, sample_weight))
        varying = np.flatnonzero(spreads > 0)
        if len(varying) < 2:
            return
        widest = varying[np.argmax(spreads[varying])]
        narrowest = varying[np.argmin(spreads[varying])]
        ratio = spreads[widest] / spreads[narrowest]
        if ratio > SPREAD_RATIO_WARNED:
            self._warn(
                f"The features' standard deviations differ by a factor of {ratio:.3g} (feature "
                f"{widest}: {spreads[widest]:.3g}, feature {narrowest}: "
                f"{spreads[narrowest]:.3g}): one kernel width cannot suit them all, and the "
                "widest features decide it. Scale the features, for instance with "
                f"sklearn.preprocessing.StandardScaler in a pipeline{self._per_feature_remedy}.",
                FeatureSpreadWarning,
            )

    def _kernel_has_width(self):
        return isinstance(self.kernel, str) and "gamma" in KERNEL_PARAMS.get(self.kernel, ())

    def _search_rows(self, steps, X, y, sample_weight):
        """The rows the width searches fit on, in memory: at most ``SEARCH_ROWS`` drawn at
        random, with the fit's own centres."""
        candidates = "auto" if self._centres is None else self._centres.points
        n_samples = X.shape[0]
        if n_samples <= SEARCH_ROWS:
            return SearchRows(steps.gathered(X), y, sample_weight, candidates)
        rows = random_rows(X, SEARCH_ROWS, None, self.random_state)
        return SearchRows(steps.training_rows(X, rows), y[rows],
                          None if sample_weight is None else sample_weight[rows], candidates)

    def _probe(self, gamma, candidates):
        """An unfitted copy of the estimator that fits at ``gamma`` (a width, or one
        coefficient per feature) on ``candidates`` as the searches' fits do, printing and
        warning of nothing: the caller's fit warns for itself."""
        probe = self._quiet_copy(gamma=gamma, verbose=False, n_jobs=None,
                                 candidates=candidates, **self._width_search_params())
        probe._stops_once_interpolating = self._probes_stop_once_interpolating
        return probe

    def _probe_fit(self, gamma, rows, report=True):
        """The fit at ``gamma`` (a width, or one coefficient per feature) on the search's
        ``rows``, as the searches read it; ``report`` prints its line when verbose."""
        X, y, sample_weight, candidates = rows
        model = self._probe(gamma, candidates).fit(X, y, sample_weight=sample_weight)
        interpolates = SparsityWarning in model._withheld_warnings
        kept = len(model.relevant_indices_) > 0 and model.relevance_vectors_ is not None
        fit = KeptModel(centres=_dense(model.relevance_vectors_) if kept else None,
                        alpha=np.ravel(model.alpha_), beta=getattr(model, "beta_", np.nan),
                        log_evidence=None if interpolates else model._log_evidence())
        if report:
            self._report_probe(gamma, fit)
        return fit

    def _report_probe(self, gamma, fit):
        """Print the line of the search's fit at ``gamma`` when verbose."""
        if self.verbose:
            shown = (f"gamma={gamma:.6g}" if np.ndim(gamma) == 0
                     else "gamma=[" + ", ".join(f"{g:.3g}" for g in gamma) + "]")
            found = ("interpolates" if fit.log_evidence is None
                     else f"log marginal likelihood {fit.log_evidence:.6g}")
            print(f"Width {shown}: {found}", flush=True)

    def _probes_side_by_side(self, rows):
        """Whether the search's first two fits run at once, one on each of two threads: where
        BLAS may use more than one and each fit's engine runs on one thread."""
        return most_blas_threads() > 1 and self._search_fits_are_small(rows)

    @staticmethod
    def _search_fits_are_small(rows):
        """Whether the engine runs each of the search's fits on ``rows`` on one BLAS thread: it
        fits the rows themselves with every row a candidate, and on centres their sums, a
        square problem of the centres and the intercept."""
        every_row = isinstance(rows.candidates, str)
        n_columns = (len(rows.y) if every_row else len(rows.candidates)) + 1
        return engine_problem_is_small(len(rows.y) if every_row else n_columns, n_columns)
