"""The Examples sections of the docstrings run as doctests, against the installed package and
its extension module: what they print is what the code prints."""

import doctest
import importlib
import pkgutil

import pytest

import _korvane_bindings
import korvane
from public_api import public_classes_and_functions

# Arrays print with NumPy's line breaks, which the examples may wrap differently.
OPTIONS = doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS


def _modules():
    """Every module of the package, imported as installed, and the extension module."""
    names = [info.name for info in pkgutil.walk_packages(korvane.__path__, "korvane.")]
    return [korvane, *(importlib.import_module(name) for name in names), _korvane_bindings]


def _docstring_examples():
    finder = doctest.DocTestFinder()
    found = {test.name: test for module in _modules() for test in finder.find(module)
             if test.examples}
    return [found[name] for name in sorted(found)]


EXAMPLES = _docstring_examples()


@pytest.mark.parametrize("example", EXAMPLES, ids=[example.name for example in EXAMPLES])
def test_docstring_example_prints_what_it_shows(example):
    report = []
    runner = doctest.DocTestRunner(optionflags=OPTIONS)
    runner.run(example, out=report.append)
    assert runner.failures == 0, "".join(report)


@pytest.mark.parametrize("name, value", public_classes_and_functions())
def test_public_docstring_has_an_example_with_output(name, value):
    [example] = doctest.DocTestFinder(recurse=False).find(value, name, module=False)
    assert any(line.want for line in example.examples), f"{name} shows no output"


def test_examples_are_found_in_the_package_and_the_extension():
    names = {example.name for example in EXAMPLES}
    assert {"korvane._regressor.RelevanceVectorRegressor", "_korvane_bindings.Korvane",
            "_korvane_bindings.Likelihood", "_korvane_bindings.Korvane.inference",
            "korvane.datasets.make_sinc_regression"} <= names
