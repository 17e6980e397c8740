"""Runs every benchmark workload in a child process of its own and prints one report, also written
to bench/results/latest.md and latest.json.

Usage: python bench/run.py [--slow] [--results DIR]
"""

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import sklearn
import threadpoolctl

import _korvane_bindings  # noqa: F401 (loads the engine's BLAS, which the setting reports)
import report

HERE = Path(__file__).resolve().parent

# (workload, size, repeats): repeats fall with the size so that the whole run takes minutes.
PLAN = [("kernel-regression", 500, 7), ("kernel-regression", 1000, 7),
        ("kernel-regression", 2000, 5), ("kernel-regression", 4000, 5),
        ("kernel-regression", 8000, 3),
        ("feature-selection", 5000, 3),
        ("classification", 250, 7), ("classification", 1000, 5), ("classification", 2000, 5)]
SCALING_WORKLOADS = ("regression, kernel basis", "classification")


def run_workload(workload, size, repeats, slow):
    """Rows of one workload, from a fresh child process; a failed child gives a row saying so."""
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "rows.json"
        command = [sys.executable, str(HERE / "workloads.py"), workload, str(size),
                   "--repeats", str(repeats), "--out", str(out)] + (["--slow"] if slow else [])
        child = subprocess.run(command, capture_output=True, text=True)
        if child.returncode == 0:
            return json.loads(out.read_text()), True
    sys.stderr.write(child.stderr)
    last_line = (child.stderr.strip().splitlines() or [f"exit code {child.returncode}"])[-1]
    return [{"workload": workload, "n_rows": size, "n_columns": size, "model": "korvane",
             "note": f"failed: {last_line}"}], False


def cpu_model():
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or platform.machine()


def usable_cores():
    """The cores this process may run on: those of its affinity (a machine's own count where
    the platform has none), which BLAS and joblib size their threads by."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def commit():
    described = subprocess.run(["git", "describe", "--always", "--dirty"], cwd=HERE,
                               capture_output=True, text=True)
    return described.stdout.strip() or "unknown"


def blas_libraries():
    """Which BLAS NumPy (and so the NumPy times) and the engine use, with their kernels and
    threads."""
    described = []
    for library in threadpoolctl.threadpool_info():
        if library["user_api"] != "blas":
            continue
        path = library["filepath"]
        user = "NumPy" if "numpy" in path else "SciPy" if "scipy" in path else "the engine"
        described.append(f"{user}: {library['internal_api']} {library['version']} "
                         f"({Path(path).name}), {library.get('architecture')} kernels, "
                         f"{library['num_threads']} threads")
    return described


def setting(started, seconds, load_before):
    lines = [f"Run {started:%Y-%m-%d %H:%M} UTC at commit {commit()}, {seconds:.0f} s in all; "
             f"Python {platform.python_version()}, NumPy {np.__version__}, "
             f"scikit-learn {sklearn.__version__}",
             f"{cpu_model()}, {usable_cores()} cores; load average {load_before:.2f} before the "
             f"run, {os.getloadavg()[0]:.2f} after",
             "BLAS: " + "; ".join(blas_libraries())]
    overrides = sorted(f"{name}={value}" for name, value in os.environ.items()
                       if name.startswith("OPENBLAS"))
    if overrides:
        lines.append("Set in the environment: " + ", ".join(overrides)
                     + " (OpenBLAS picks its kernels accordingly; see the BLAS line)")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slow", action="store_true",
                        help="also fit ARDRegression at N = B = 1000 (about five minutes)")
    parser.add_argument("--results", type=Path, default=HERE / "results",
                        help="directory for latest.md and latest.json")
    args = parser.parse_args()

    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()[0]
    clock = time.perf_counter()
    rows, all_ran = [], True
    for number, (workload, size, repeats) in enumerate(PLAN, 1):
        print(f"[{number}/{len(PLAN)}] {workload} {size} x{repeats} ...", end=" ", flush=True,
              file=sys.stderr)
        workload_clock = time.perf_counter()
        workload_rows, ran = run_workload(workload, size, repeats, args.slow)
        print(f"{time.perf_counter() - workload_clock:.1f} s", file=sys.stderr)
        rows += workload_rows
        all_ran = all_ran and ran
    seconds = time.perf_counter() - clock

    lines = setting(started, seconds, load_before)
    scalings = report.scaling(rows, SCALING_WORKLOADS)
    text = report.markdown(lines, rows, scalings)
    print(text)
    args.results.mkdir(parents=True, exist_ok=True)
    (args.results / "latest.md").write_text(text)
    (args.results / "latest.json").write_text(json.dumps(
        {"setting": lines, "rows": rows, "scaling": scalings}, indent=1) + "\n")
    return 0 if all_ran else 1


if __name__ == "__main__":
    sys.exit(main())
