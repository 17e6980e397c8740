"""The warnings a fit gives about its data and its model, and how the fits an estimator runs
for itself keep theirs from the caller."""

import warnings


class FeatureSpreadWarning(UserWarning):
    """Warn that the features' spreads differ too much for one kernel width.

    A kernel fit with one width warns when the standard deviations of its features differ
    by more than a factor of 100 (constant features aside): the widest features then decide
    the width, and the narrow ones hardly move the kernel. Scale the features, for instance
    with :class:`sklearn.preprocessing.StandardScaler` in a pipeline; the regressor can also
    learn one coefficient per feature (``gamma="per-feature"``).

    See Also
    --------
    RelevanceVectorRegressor : Learns one kernel coefficient per feature by default.
    SparsityWarning : The other warning about a fit's kernel.

    Examples
    --------
    >>> import warnings
    >>> import numpy as np
    >>> from korvane import FeatureSpreadWarning, RelevanceVectorRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = np.column_stack([rng.normal(0, 1, 50), rng.normal(0, 1000, 50)])
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     model = RelevanceVectorRegressor(gamma="scale", calibration_folds=None)
    ...     model = model.fit(X, X[:, 0])
    >>> [warning.category.__name__ for warning in caught]
    ['FeatureSpreadWarning']
    """


class SparsityWarning(UserWarning):
    """Warn that a fit interpolates the data instead of selecting a few functions.

    A fit warns when it keeps most of its candidate functions, or when its noise estimate
    collapses far below the targets' spread: its model then interpolates the training data
    rather than finding a few relevant functions, and its evidence is no guide to the kernel.
    The usual cause is a kernel too narrow for the data; a smaller ``gamma``, or a price per
    candidate such as ``selection="bic"``, makes the fit select again.

    See Also
    --------
    RelevanceVectorRegressor : Its ``gamma="per-feature"`` and ``gamma="evidence"`` searches
        never choose a width whose fit interpolates.
    RelevanceVectorClassifier : Warns in the same way.

    Examples
    --------
    >>> import warnings
    >>> from korvane import RelevanceVectorRegressor, SparsityWarning
    >>> from korvane.datasets import make_sinc_regression
    >>> X, y = make_sinc_regression(30, noise=0.1, random_state=0)
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     model = RelevanceVectorRegressor(gamma=1000.0, calibration_folds=None).fit(X, y)
    >>> [warning.category.__name__ for warning in caught]
    ['SparsityWarning']
    >>> len(model.relevant_indices_)
    24
    """


class Warns:
    """An estimator's warnings, and copies of it that warn of nothing.

    The fits an estimator runs for itself (a width search's, a calibration fold's) concern it,
    not its caller; their copies keep the category of each warning they would give in
    ``_withheld_warnings``. Each copy keeps its own, so that fits in several threads at once
    neither lose a warning to another's record nor change the process's warning filters, as
    :class:`warnings.catch_warnings` would.
    """

    def _warn(self, message, category):
        withheld = getattr(self, "_withheld_warnings", None)
        if withheld is None:
            warnings.warn(message, category, stacklevel=2)
        else:
            withheld.append(category)

    def _quiet_copy(self, **params):
        """An unfitted copy with ``params`` set, that warns of nothing. Made from the
        constructor's parameters as they are (the search's and the folds' fits only read them):
        a clone would copy each and check them twice, which costs a small fit's fold as much
        as its engine does."""
        copy = type(self)(**{**self.get_params(deep=False), **params})
        copy._withheld_warnings = []
        return copy
