"""A kernel fit on features of very different spreads says that they need scaling."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from korvane import FeatureSpreadWarning, RelevanceVectorClassifier, RelevanceVectorRegressor

RNG = np.random.default_rng(5)
FEATURES = RNG.normal(size=(80, 3))
TARGETS = FEATURES[:, 0] + 0.1 * RNG.normal(size=80)
LABELS = (FEATURES[:, 1] > 0).astype(int)


def spreads_of(scales):
    return FEATURES * np.asarray(scales)


@pytest.mark.parametrize("estimator, y", [
    (RelevanceVectorRegressor(gamma="scale"), TARGETS),
    (RelevanceVectorClassifier(), LABELS),
])
@pytest.mark.parametrize("X", [spreads_of([1.0, 500.0, 1.0]),
                               sp.csr_matrix(spreads_of([1.0, 500.0, 1.0]))],
                         ids=["dense", "sparse"])
def test_spreads_a_thousandfold_apart_warn_and_name_both_remedies(estimator, y, X):
    with pytest.warns(FeatureSpreadWarning,
                      match=r"factor of 5\d\d \(feature 1.*StandardScaler.*gamma='per-feature'"):
        estimator.fit(X, y)


@pytest.mark.parametrize("X, estimator", [
    (spreads_of([1.0, 50.0, 1.0]), RelevanceVectorRegressor(gamma="scale")),  # within 100x
    # A constant feature has no spread to compare.
    (np.column_stack([FEATURES, np.full(80, 7.0)]), RelevanceVectorRegressor(gamma="scale")),
    # Without a kernel width the features are the candidates, in any units.
    (spreads_of([1.0, 500.0, 1.0]), RelevanceVectorRegressor(kernel=None)),
    (spreads_of([1.0, 500.0, 1.0]), RelevanceVectorRegressor(kernel="linear")),
])
def test_no_warning_where_one_width_suits_or_no_width_applies(X, estimator):
    with warnings.catch_warnings():
        warnings.simplefilter("error", FeatureSpreadWarning)
        estimator.fit(X, TARGETS)
