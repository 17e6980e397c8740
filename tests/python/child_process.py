"""Runs a test file as a separate Python program, with this interpreter and this import path, so
that a crash, a hang or the memory it uses cannot disturb the test session itself."""

import os
import signal
import subprocess
import sys


def child_environment():
    """The environment of a child that imports what this process imports: the same interpreter
    (with its environment's tools first on PATH, as when it is activated) and this directory."""
    environment = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))
    environment["PATH"] = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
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
