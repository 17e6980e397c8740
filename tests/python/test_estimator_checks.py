"""scikit-learn's own checks of the estimator contract, on the kernel and the feature-selection
forms of both estimators."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor


@parametrize_with_checks([
    RelevanceVectorRegressor(),
    RelevanceVectorClassifier(),
    RelevanceVectorRegressor(kernel=None),
    RelevanceVectorClassifier(kernel=None),
])
def test_scikit_learn_estimator_contract(estimator, check):
    check(estimator)
