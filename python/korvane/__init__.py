"""Relevance vector machines: sparse Bayesian linear models, fitted fast."""

import importlib
from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("korvane")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0.0.0+unknown"

# Public names and the modules that hold them, imported on first use: a Dask worker that runs
# one of the package's chunk functions imports only what that function needs, not the
# estimators, scikit-learn or the extension module.
_PUBLIC = {
    "Bernoulli": "_korvane_bindings",
    "FeatureSpreadWarning": "korvane._warnings",
    "Gaussian": "_korvane_bindings",
    "Korvane": "_korvane_bindings",
    "Likelihood": "_korvane_bindings",
    "RelevanceVectorClassifier": "korvane._classifier",
    "RelevanceVectorRegressor": "korvane._regressor",
    "SampleWeightWarning": "korvane._weights",
    "SparsityWarning": "korvane._warnings",
}

__all__ = sorted(_PUBLIC) + ["__version__"]


def __getattr__(name):
    if name not in _PUBLIC:
        raise AttributeError(f"module 'korvane' has no attribute {name!r}")
    value = getattr(importlib.import_module(_PUBLIC[name]), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_PUBLIC))
