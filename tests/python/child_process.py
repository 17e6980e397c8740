"""Runs a test file as a separate Python program, with this interpreter and this import path, so
that a crash, a hang or the memory it uses cannot disturb the test session itself."""

import os
import signal
import subprocess
import sys


def child_environment():
    """The environment of a child that imports exactly what this process imports."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(path for path in sys.path if path)
    return environment


def python_command(script, *arguments):
    return [sys.executable, str(script), *map(str, arguments)]


def run_script(script, *arguments, timeout, cwd=None):
    """Runs `script` to completion; its standard output and error come back as text."""
    return subprocess.run(python_command(script, *arguments), env=child_environment(), cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


def start_script(script, *arguments):
    """Starts `script`; its standard output and error come through one line-buffered text pipe."""
    return subprocess.Popen(python_command(script, *arguments), env=child_environment(),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)


def describe_exit(returncode):
    if returncode < 0:
        return f"killed by {signal.Signals(-returncode).name}"
    return f"exit code {returncode}"
