"""The extension module's surface: the enumeration, the estimator's constructor, the import guard."""

import glob
import inspect
import os
import re
import shutil
import subprocess
import sys

import pytest

import _korvane_bindings as kb
import korvane


def test_package_reexports_the_module():
    assert korvane.Korvane is kb.Korvane
    assert korvane.Likelihood is kb.Likelihood
    assert korvane.Gaussian is kb.Likelihood.Gaussian
    assert korvane.Bernoulli is kb.Likelihood.Bernoulli
    assert korvane.__version__
    assert kb.__doc__


def test_likelihood_enumeration():
    assert {name: int(v) for name, v in kb.Likelihood.__members__.items()} == {"Gaussian": 0, "Bernoulli": 1}
    assert kb.Gaussian is kb.Likelihood.Gaussian
    assert kb.Bernoulli is kb.Likelihood.Bernoulli
    assert kb.Likelihood(1) == kb.Likelihood.Bernoulli
    assert int(kb.Likelihood.Bernoulli) == 1
    assert repr(kb.Likelihood.Gaussian) == "<Likelihood.Gaussian: 0>"
    with pytest.raises(TypeError):
        kb.Likelihood.Gaussian < kb.Likelihood.Bernoulli  # no arithmetic or ordering


def test_constructor_keywords_and_defaults():
    signature = kb.Korvane.__init__.__doc__.split("(", 1)[1]
    params = re.findall(r"(\w+): [^=,]+(?:\[[^\]]*\])? = ([^,)]+)", signature)
    assert params == [
        ("likelihood", "<Likelihood.Gaussian: 0>"),
        ("iterations", "1000"),
        ("use_bias", "False"),
        ("verbose", "False"),
        ("prioritize_addition", "False"),
        ("prioritize_deletion", "True"),
        ("fixed_noise", "False"),
        ("noise_std", "None"),
    ]


@pytest.mark.parametrize(
    "kwargs, accepted",
    [
        ({}, True),
        ({"likelihood": kb.Likelihood(1)}, True),
        ({"likelihood": 1}, False),
        ({"iterations": 2**31 - 1}, True),
        ({"iterations": -(2**31)}, True),
        ({"iterations": 2**31}, False),
        ({"iterations": 10.0}, False),
        ({"noise_std": -1.0}, True),
        ({"noise_std": 2}, True),
        ({"noise_std": "0.1"}, False),
        ({"likelihood": kb.Bernoulli, "fixed_noise": True}, True),
        ({"use_bias": "yes"}, False),
        ({"colour": "red"}, False),
    ],
)
def test_constructor_conversions(kwargs, accepted):
    if accepted:
        assert isinstance(kb.Korvane(**kwargs), kb.Korvane)
    else:
        with pytest.raises(TypeError):
            kb.Korvane(**kwargs)


def test_positional_order_matches_keywords():
    est = kb.Korvane(kb.Bernoulli, 5, True, False, True, False, True, 0.5)
    assert isinstance(est, kb.Korvane)
    assert not [name for name in vars(kb.Korvane) if not name.startswith("_") and name != "inference"]


def _other_interpreters():
    """Python interpreters on this machine other than the one running the tests."""
    mine = f"{sys.version_info.major}.{sys.version_info.minor}"
    found = {}
    roots = [os.path.expanduser("~/.pyenv/versions"), os.environ.get("PYENV_ROOT", "") + "/versions"]
    for root in roots:
        for exe in sorted(glob.glob(os.path.join(root, "3.*", "bin", "python3.*[0-9]"))):
            version = os.path.basename(exe)[len("python"):]
            if version != mine and version not in found:
                found[version] = exe
    for name in ("python3", "/usr/bin/python3"):
        exe = shutil.which(name)
        if exe:
            out = subprocess.run([exe, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True)
            version = out.stdout.strip()
            if out.returncode == 0 and version != mine and version not in found:
                found[version] = exe
    return found


def test_module_refuses_another_interpreter(tmp_path):
    others = _other_interpreters()
    if not others:
        pytest.skip("no second Python interpreter on this machine")
    version, exe = sorted(others.items())[0]
    shutil.copy(kb.__file__, tmp_path / "_korvane_bindings.so")
    out = subprocess.run([exe, "-c", "import _korvane_bindings"], cwd=tmp_path, capture_output=True, text=True,
                         env={"PATH": os.environ.get("PATH", "")})
    built = f"{sys.version_info.major}.{sys.version_info.minor}"
    assert out.returncode != 0
    assert (
        f"ImportError: Python version mismatch: module was compiled for Python {built}, "
        f"but the interpreter version is incompatible: {version}."
    ) in out.stderr
