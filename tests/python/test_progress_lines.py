"""Where a verbose fit's progress lines go: the estimators' to Python's sys.stdout, where a
notebook or contextlib.redirect_stdout sees them; the module's own Korvane to the process's
standard output, bypassing sys.stdout."""

import contextlib
import io

import numpy as np
import pytest

import _korvane_bindings as kb
from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor
from korvane.datasets import make_sinc_regression

X, Y = make_sinc_regression(60, noise=0.1, random_state=3)


@pytest.mark.parametrize("make_fit", [
    lambda: RelevanceVectorRegressor(verbose=True).fit(X, Y),
    lambda: RelevanceVectorClassifier(verbose=True).fit(X, Y > 0.2),
    lambda: RelevanceVectorClassifier(verbose=True).fit(X, np.digitize(Y, [0.0, 0.4])),
], ids=["regressor", "binary", "three classes"])
def test_estimator_lines_reach_sys_stdout(make_fit, capfd):
    with contextlib.redirect_stdout(io.StringIO()) as captured:
        make_fit()
    lines = captured.getvalue().splitlines()
    assert any(line.startswith("Initial basis function(s): ") for line in lines)
    assert any(line.startswith("Action summary: Added ") for line in lines)
    assert capfd.readouterr().out == "", "nothing may bypass sys.stdout"


def test_module_lines_bypass_sys_stdout(capfd):
    with contextlib.redirect_stdout(io.StringIO()) as captured:
        kb.Korvane(verbose=True).inference(np.column_stack([X[:, 0], X[:, 0] ** 2]), Y)
    assert captured.getvalue() == ""
    assert "Action summary: Added " in capfd.readouterr().out
