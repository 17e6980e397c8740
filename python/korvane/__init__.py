"""Relevance vector machines: sparse Bayesian linear models, fitted fast."""

from importlib.metadata import PackageNotFoundError, version

from _korvane_bindings import Bernoulli, Gaussian, Korvane, Likelihood

from ._base import SparsityWarning
from ._classifier import RelevanceVectorClassifier
from ._regressor import RelevanceVectorRegressor

try:
    __version__ = version("korvane")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0.0.0+unknown"

__all__ = [
    "Bernoulli",
    "Gaussian",
    "Korvane",
    "Likelihood",
    "RelevanceVectorClassifier",
    "RelevanceVectorRegressor",
    "SparsityWarning",
    "__version__",
]
