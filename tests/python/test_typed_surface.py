"""The typed surface: the extension module's stub is installed beside it and describes what the
module offers, and the package marks itself typed and exports what it documents."""

import ast
import inspect
import pathlib
import re

import pytest

import _korvane_bindings
import korvane

STUB = pathlib.Path(_korvane_bindings.__file__).with_name("_korvane_bindings.pyi")


@pytest.fixture(scope="module")
def stub():
    assert STUB.is_file(), "the stub is not installed beside the extension module"
    return ast.parse(STUB.read_text())


def top_level_names(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names


def stub_method(tree, class_name, method_name):
    [cls] = [node for node in tree.body
             if isinstance(node, ast.ClassDef) and node.name == class_name]
    [method] = [node for node in cls.body
                if isinstance(node, ast.FunctionDef) and node.name == method_name]
    return method


def test_stub_declares_every_public_name_of_the_module(stub):
    public = {name for name in dir(_korvane_bindings) if not name.startswith("_")}
    declared = {name for name in top_level_names(stub) if not name.startswith("_")}
    assert declared == public


def test_stub_constructor_matches_the_binding(stub):
    # The binding's generated signature, e.g. "iterations: ... = 1000, use_bias: bool = False".
    signature = _korvane_bindings.Korvane.__init__.__doc__.splitlines()[0]
    runtime_defaults = re.findall(r"(\w+): [^=,]+ = ([^,)]+)", signature)
    arguments = stub_method(stub, "Korvane", "__init__").args
    assert [argument.arg for argument in arguments.args[1:]] == [
        name for name, _ in runtime_defaults]
    for (name, runtime_default), default in zip(runtime_defaults, arguments.defaults):
        if default.value is not Ellipsis:  # the enumeration's default is written as ...
            assert repr(default.value) == runtime_default, name


def test_stub_inference_is_positional_only_and_returns_every_result_key(stub):
    inference = stub_method(stub, "Korvane", "inference")
    assert [argument.arg for argument in inference.args.posonlyargs] == ["self", "basis", "targets"]
    [result] = [node for node in stub.body
                if isinstance(node, ast.ClassDef) and node.name == "_InferenceResult"]
    keys = [node.target.id for node in result.body if isinstance(node, ast.AnnAssign)]
    assert keys == ["mean", "covariance", "relevant_idx", "alpha", "beta", "n_iter", "status",
                    "log_marginal_likelihood_trace"]


def test_package_is_typed_and_exports_what_it_documents():
    assert pathlib.Path(korvane.__file__).with_name("py.typed").is_file()
    for name in korvane.__all__:
        assert hasattr(korvane, name), name


@pytest.mark.parametrize("estimator", [korvane.RelevanceVectorRegressor,
                                       korvane.RelevanceVectorClassifier])
def test_public_methods_document_their_parameters_and_results(estimator):
    assert "Parameters\n" in estimator.__doc__ and "Attributes\n" in estimator.__doc__
    methods = [getattr(estimator, name) for name in dir(estimator) if not name.startswith("_")]
    own = [method for method in methods
           if inspect.isfunction(method) and method.__module__.startswith("korvane")]
    assert {method.__name__ for method in own} >= {"fit", "predict"}
    for method in own:
        assert "Parameters\n" in method.__doc__ and "Returns\n" in method.__doc__, method
