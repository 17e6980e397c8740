"""numpydoc's validation of every public class, its public methods and every public function,
with the exceptions scikit-learn's own docstring test makes."""

import inspect
import re

import pytest
from numpydoc.docscrape import get_doc_object
from numpydoc.validate import Validator, validate

from public_api import public_classes_and_functions

# Ignored everywhere, as scikit-learn ignores them:
# - RT02: the first line of a Returns entry may name the returned object, not only its type;
# - GL01: the summary may start on the line of the opening quotes;
# - GL02: the closing quotes may follow a blank line.
IGNORED = {"RT02", "GL01", "GL02"}
# A method's or a function's docstring says what it does and how it is called; the extended
# summary and the See Also section are asked of the classes only, as scikit-learn asks them.
# Examples are asked of every class and function, not of methods, whose class's example shows
# them in use.
IGNORED_FOR_FUNCTIONS = {"ES01", "SA01"}
IGNORED_FOR_METHODS = {"ES01", "SA01", "EX01"}
# A property documents the value it returns; numpydoc, finding no call signature, reads its
# description as parameters (PR02) or misses it (GL08), which scikit-learn ignores too.
IGNORED_FOR_PROPERTIES = {"PR02", "GL08"}
# pybind11 gives each enumeration its `name` and `value` properties, without docstrings; its
# members are the enumeration's Attributes.
ENUMERATION_MACHINERY = {"name", "value"}


def _is_extension_object(value):
    """Whether ``value`` comes from the pybind11 module, whose docstrings pybind11 writes in
    part (a function's signature on its first line, an enumeration's member list at its end)."""
    return getattr(value, "__module__", None) == "_korvane_bindings"


def _signature_names(text):
    """The parameter names, less self, of the signature that pybind11 writes as the first line
    of a function's docstring, e.g. "inference(self: Korvane, basis: numpy.ndarray, /) -> dict"."""
    arguments = text.splitlines()[0].partition("(")[2]
    return [name for name in re.findall(r"(?:^|, )(\w+): ", arguments) if name != "self"]


class ExtensionValidator(Validator):
    """numpydoc's validation of an object of the pybind11 module: inspect finds neither its
    signature nor, for an enumeration (whose __doc__ is a property), its docstring. The
    docstring is read directly, less a function's signature line, and the parameters come from
    that signature (the constructor's, for a class; none for an enumeration, which no caller
    constructs)."""

    def __init__(self, obj_name):
        obj = Validator._load_obj(obj_name)
        doc = obj.__doc__
        if not inspect.isclass(obj):
            doc = doc.partition("\n\n")[2]
        super().__init__(get_doc_object(obj, doc=inspect.cleandoc(doc)))
        self.public_name = obj_name

    @property
    def name(self):
        return self.public_name

    @property
    def signature_parameters(self):
        if hasattr(self.obj, "__members__"):
            return ()
        signed = self.obj.__init__ if inspect.isclass(self.obj) else self.obj
        return tuple(_signature_names(signed.__doc__))


def _public_methods(cls):
    """The names of the class's public methods and properties, inherited ones included, as
    scikit-learn's test lists them; the builtins' own (an exception's ``with_traceback``) and
    an enumeration's pybind11 machinery left out."""
    names = []
    for name in dir(cls):
        if name.startswith("_"):
            continue
        owner = next(klass for klass in cls.__mro__ if name in vars(klass))
        if owner.__module__ == "builtins":
            continue
        if hasattr(cls, "__members__") and name in ENUMERATION_MACHINERY | set(cls.__members__):
            continue
        member = inspect.getattr_static(cls, name)
        if callable(getattr(cls, name)) or isinstance(member, property):
            names.append((name, member))
    return names


def _docstrings_to_check():
    """(public name, ignored codes, object) of every docstring the test validates."""
    for name, value in public_classes_and_functions():
        if not inspect.isclass(value):
            yield name, IGNORED | IGNORED_FOR_FUNCTIONS, value
            continue
        yield name, IGNORED, value
        for method_name, member in _public_methods(value):
            ignored = IGNORED | IGNORED_FOR_METHODS
            if isinstance(member, property):
                ignored |= IGNORED_FOR_PROPERTIES
            yield f"{name}.{method_name}", ignored, getattr(value, method_name)


DOCSTRINGS = list(_docstrings_to_check())


@pytest.mark.parametrize("name, ignored, value", DOCSTRINGS, ids=[name for name, *_ in DOCSTRINGS])
def test_docstring_follows_numpydoc(name, ignored, value):
    validator = ExtensionValidator if _is_extension_object(value) else None
    errors = [f"{code}: {message}"
              for code, message in validate(name, validator_cls=validator)["errors"]
              if code not in ignored]
    assert not errors, "\n".join([name, *errors])


def test_the_extensions_objects_and_the_methods_are_checked():
    checked = {name for name, *_ in DOCSTRINGS}
    assert {"korvane.Korvane", "korvane.Korvane.inference", "korvane.Likelihood",
            "korvane.RelevanceVectorRegressor.predict",
            "korvane.RelevanceVectorClassifier.predict_proba",
            "korvane.dask.DaskColumnSource.traffic"} <= checked


def test_signature_names_are_read_from_pybind11s_first_line():
    text = ("__init__(self: m.Korvane, likelihood: m.Likelihood = <Likelihood.Gaussian: 0>, "
            "iterations: typing.SupportsInt = 1000, noise_std: float | None = None) -> None\n")
    assert _signature_names(text) == ["likelihood", "iterations", "noise_std"]
