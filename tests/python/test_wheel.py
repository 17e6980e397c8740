"""The wheel `make wheel` builds installs without a compiler into a fresh virtual environment that
holds only NumPy, fits there, and runs on the OpenBLAS and liblbfgs it carries rather than on the
machine's own copies; it carries the licence and declares it.

`make wheels` runs these tests on each interpreter's wheel: KORVANE_WHEEL names a wheel built
already, and KORVANE_WHEEL_PYTHON the interpreter whose fresh environment installs it (this one
by default)."""

import email.parser
import json
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
GIVEN_WHEEL = os.environ.get("KORVANE_WHEEL")
WHEEL_PYTHON = os.environ.get("KORVANE_WHEEL_PYTHON", sys.executable)
FIT_CHECK = Path(__file__).with_name("wheel_fit_check.py")
# The wheel is built in the package's build tree, so it compiles only what changed since the last
# build; without one it compiles everything.
BUILD_TIMEOUT = 900


def isolated_environment():
    """This process's environment without anything that could lead a child to the source tree,
    the development environment or libraries outside the wheel."""
    hidden = {"PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "LD_LIBRARY_PATH", "LD_PRELOAD"}
    return {name: value for name, value in os.environ.items() if name not in hidden}


def run(command, timeout, cwd=None):
    result = subprocess.run([str(part) for part in command], cwd=cwd, env=isolated_environment(),
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, f"{command} failed:\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def python_tag():
    """The CPython tag of the interpreter the wheel is for, e.g. cp310."""
    return run([WHEEL_PYTHON, "-c", "import sys; print(f'cp{sys.version_info[0]}"
                "{sys.version_info[1]}')"], timeout=60).strip()


@pytest.fixture(scope="module")
def repaired_wheel(python_tag):
    if GIVEN_WHEEL:
        return Path(GIVEN_WHEEL)
    run(["make", "--no-print-directory", "wheel"], timeout=BUILD_TIMEOUT, cwd=REPOSITORY)
    # `make wheels` leaves the other interpreters' wheels beside it.
    wheels = list((REPOSITORY / "dist").glob(f"korvane-*-{python_tag}-{python_tag}-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="module")
def fresh_python(repaired_wheel, tmp_path_factory):
    """The interpreter of a new virtual environment with NumPy from the index and the wheel."""
    environment = tmp_path_factory.mktemp("wheel") / "venv"
    run([WHEEL_PYTHON, "-m", "venv", environment], timeout=120)
    python = environment / "bin" / "python"
    pip = [python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    run([*pip, "numpy"], timeout=300)
    run([*pip, "--no-deps", repaired_wheel], timeout=120)
    return python


@pytest.fixture(scope="module")
def fit_report(fresh_python, tmp_path_factory):
    # Run from an empty directory so that nothing in the checkout can be imported by accident.
    output = run([fresh_python, FIT_CHECK], timeout=120, cwd=tmp_path_factory.mktemp("cwd"))
    return json.loads(output)


def site_packages(python):
    return Path(run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                    timeout=60).strip())


def test_wheel_is_repaired_for_its_interpreter(repaired_wheel, python_tag):
    assert re.fullmatch(rf"korvane-[^-]+-{python_tag}-{python_tag}-manylinux_\d+_\d+_\w+\.whl",
                        repaired_wheel.name)
    with zipfile.ZipFile(repaired_wheel) as archive:
        carried = [Path(name).name for name in archive.namelist()
                   if name.startswith("korvane.libs/")]
    for library in ("libopenblas", "liblbfgs"):
        assert any(name.startswith(library) for name in carried), carried


def test_wheel_carries_the_licence_it_declares(repaired_wheel):
    with zipfile.ZipFile(repaired_wheel) as archive:
        (metadata_path,) = [name for name in archive.namelist()
                            if re.fullmatch(r"korvane-[^/]+\.dist-info/METADATA", name)]
        metadata = email.parser.BytesParser().parsebytes(archive.read(metadata_path))
        carried = archive.read(metadata_path.replace("METADATA", "licenses/LICENSE"))
    assert metadata["License-Expression"] == "BSD-3-Clause"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert carried == (REPOSITORY / "LICENSE").read_bytes()


def test_fresh_environment_fits(fit_report, fresh_python):
    assert Path(fit_report["module"]).parent == site_packages(fresh_python)

    # Columns without signal may stay in the model, but only with weights near zero.
    regression = fit_report["regression"]
    assert {1, 4, 7} <= set(regression["relevant_idx"])
    assert regression["weights"] == pytest.approx(regression["true_weights"], abs=0.05)
    assert regression["noise_std"] == pytest.approx(0.1, rel=0.2)

    classification = fit_report["classification"]
    first, fourth = classification["weights"][0], classification["weights"][3]
    assert first > 0 > fourth
    assert classification["training_accuracy"] > 0.9


@pytest.mark.parametrize("library", ["libopenblas", "liblbfgs"])
def test_fit_runs_on_the_libraries_in_the_wheel(fit_report, fresh_python, library):
    """The loader took the copy in korvane.libs and no system copy: the grafted names are unique,
    so the machine's Debian packages cannot stand in for them."""
    carried_directory = site_packages(fresh_python) / "korvane.libs"
    loaded = [Path(path) for path in fit_report["libraries"] if Path(path).name.startswith(library)]
    assert loaded and all(path.parent == carried_directory for path in loaded), loaded


def installed_extension_modules(site):
    """The extension modules the wheel installed, from its record of installed files."""
    (record,) = site.glob("korvane-*.dist-info/RECORD")
    paths = [line.split(",")[0] for line in record.read_text().splitlines()]
    return [site / path for path in paths
            if path.endswith(".so") and not path.startswith("korvane.libs/")]


@pytest.mark.parametrize("library", ["libopenblas", "liblbfgs"])
def test_every_extension_module_links_the_libraries_in_the_wheel(fresh_python, library):
    """What ldd resolves for each module the wheel carries, including those no fit above loads."""
    site = site_packages(fresh_python)
    modules = installed_extension_modules(site)
    assert modules
    for module in modules:
        resolved = re.findall(rf"^\s*({library}\S*) => (\S+)", run(["ldd", module], timeout=60),
                              re.MULTILINE)
        assert resolved, f"{module.name} does not link {library}"
        for name, path in resolved:
            assert Path(path).resolve().parent == (site / "korvane.libs").resolve(), (name, path)
