"""The package's public classes and functions, as the API reference lists them, for the tests
of their docstrings."""

import importlib
import inspect

# Modules whose public names are their __all__; korvane.datasets offers every function it
# defines without a leading underscore.
_MODULES_WITH_ALL = ("korvane", "korvane.dask")
_DATASETS = "korvane.datasets"


def _datasets_functions():
    module = importlib.import_module(_DATASETS)
    return [name for name, value in vars(module).items()
            if inspect.isfunction(value) and value.__module__ == _DATASETS
            and not name.startswith("_")]


def public_classes_and_functions():
    """(qualified public name, object) of every public class and function, sorted by name;
    the module-level values (``korvane.Gaussian``, ``__version__``) are left out."""
    found = []
    for module_name in _MODULES_WITH_ALL:
        module = importlib.import_module(module_name)
        for name in module.__all__:
            value = getattr(module, name)
            if inspect.isclass(value) or inspect.isfunction(value):
                found.append((f"{module_name}.{name}", value))
    datasets = importlib.import_module(_DATASETS)
    found += [(f"{_DATASETS}.{name}", getattr(datasets, name)) for name in _datasets_functions()]
    return sorted(found, key=lambda item: item[0])

