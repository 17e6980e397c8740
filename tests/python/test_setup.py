"""Setup from a clean clone: the Makefile marks its Debian packages done only once they are all
installed, and the package's build needs GoogleTest only when the C++ tests are asked for.

The Makefile runs against stand-ins for apt-get, dpkg, dpkg-query and id on PATH that keep their
"installed" packages in a temporary directory, so nothing on the machine changes."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]

# dpkg-query -W -f=FORMAT PACKAGE and dpkg -s PACKAGE: success, and "installed", for a package
# that apt-get installed.
FAKE_DPKG = """\
#!/bin/bash
package="${@: -1}"
if [ -e "$FAKE_ROOT/installed/$package" ]; then printf installed; exit 0; fi
echo "dpkg-query: no packages found matching $package" >&2
exit 1
"""

# FAKE_APT: "ok" installs what it is asked for, "fail-update" and "fail-install" exit as apt-get
# does when another process holds its lock, "nothing" exits 0 without installing anything.
FAKE_APT_GET = """\
#!/bin/bash
echo "$*" >> "$FAKE_ROOT/apt-get.log"
command=
for argument; do
  case "$argument" in update|install) command=$argument ;; esac
done
[ "$FAKE_APT" = "fail-$command" ] && { echo "E: Could not get lock" >&2; exit 100; }
if [ "$command" = install ] && [ "$FAKE_APT" = ok ]; then
  for argument; do
    case "$argument" in -*|install|*=*|*::*) ;; *) touch "$FAKE_ROOT/installed/$argument" ;; esac
  done
fi
exit 0
"""

FAKE_ID = """\
#!/bin/bash
echo "$FAKE_UID"
"""

BUILD_PACKAGES = {"g++", "make", "python3-dev", "python3-venv", "libarmadillo-dev",
                  "libopenblas-dev", "liblbfgs-dev"}


class Checkout:
    """A directory holding only the Makefile, with the fake tools before the real ones on PATH."""

    def __init__(self, root):
        self.root = root
        (root / "installed").mkdir()
        shutil.copy(REPOSITORY / "Makefile", root / "Makefile")
        tools = root / "tools"
        tools.mkdir()
        for name, script in (("dpkg-query", FAKE_DPKG), ("dpkg", FAKE_DPKG),
                             ("apt-get", FAKE_APT_GET), ("id", FAKE_ID)):
            (tools / name).write_text(script)
            (tools / name).chmod(0o755)
        self.environment = {**os.environ, "PATH": f"{tools}:{os.environ['PATH']}",
                            "FAKE_ROOT": str(root), "FAKE_UID": "0", "FAKE_APT": "ok"}

    def install(self, *packages):
        for package in packages:
            (self.root / "installed" / package).touch()

    def make(self, target, **settings):
        return subprocess.run(["make", "--no-print-directory", target], cwd=self.root,
                              env={**self.environment, **settings}, capture_output=True,
                              text=True, timeout=120)

    def apt_get_calls(self):
        log = self.root / "apt-get.log"
        return log.read_text().splitlines() if log.exists() else []

    def installed(self):
        return {path.name for path in (self.root / "installed").iterdir()}


@pytest.fixture
def checkout(tmp_path):
    return Checkout(tmp_path)


@pytest.mark.parametrize("apt, uid, message", [
    ("fail-update", "0", "Could not get lock"),
    ("fail-install", "0", "Could not get lock"),
    ("nothing", "0", "Still missing after apt-get"),
    ("ok", "1000", "apt-get update && apt-get install -y"),
])
def test_failed_install_leaves_no_marker(checkout, apt, uid, message):
    result = checkout.make(".deps-debian", FAKE_APT=apt, FAKE_UID=uid)

    assert result.returncode != 0
    assert message in result.stdout + result.stderr
    assert not (checkout.root / ".deps-debian").exists()


def test_retry_after_failure_installs_and_marks_done(checkout):
    assert checkout.make(".deps-debian", FAKE_APT="fail-install").returncode != 0

    result = checkout.make(".deps-debian")

    assert result.returncode == 0, result.stderr
    assert (checkout.root / ".deps-debian").exists()
    assert checkout.installed() == BUILD_PACKAGES


def test_installed_packages_are_marked_done_quietly(checkout):
    checkout.install(*BUILD_PACKAGES)

    result = checkout.make(".deps-debian")

    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert (checkout.root / ".deps-debian").exists()
    assert checkout.apt_get_calls() == []


def test_only_what_is_missing_is_installed(checkout):
    checkout.install("g++", "make", "libopenblas-dev")

    assert checkout.make(".deps-debian").returncode == 0

    (install,) = [call for call in checkout.apt_get_calls() if " install " in f" {call} "]
    assert set(install.split()) & BUILD_PACKAGES == {"python3-dev", "python3-venv",
                                                     "libarmadillo-dev", "liblbfgs-dev"}


def test_googletest_comes_only_with_the_test_packages(checkout):
    assert checkout.make(".deps-debian").returncode == 0
    assert "libgtest-dev" not in checkout.installed()

    result = checkout.make(".deps-debian-tests")

    assert result.returncode == 0, result.stderr
    assert checkout.installed() == BUILD_PACKAGES | {"libgtest-dev"}
    assert (checkout.root / ".deps-debian-tests").exists()


def cmake():
    found = shutil.which("cmake", path=f"{Path(sys.executable).parent}:{os.environ['PATH']}")
    if found is None:
        pytest.skip("cmake is not installed")
    return found


@pytest.mark.parametrize("with_tests, configures", [(False, True), (True, False)])
def test_build_needs_googletest_only_with_the_tests(tmp_path, with_tests, configures):
    """Configured as if GoogleTest were not installed: the package's build still configures, the
    tests' build stops and names the Debian package."""
    result = subprocess.run(
        [cmake(), "-S", REPOSITORY, "-B", tmp_path, "-DSKBUILD_PROJECT_VERSION=0",
         "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", f"-DKORVANE_BUILD_TESTS={with_tests}"],
        capture_output=True, text=True, timeout=300)

    assert (result.returncode == 0) == configures, textwrap.shorten(result.stderr, 2000)
    if not configures:
        assert "libgtest-dev" in result.stderr
