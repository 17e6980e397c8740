"""The benchmark's machinery: the memory probe, the action counts read from a verbose fit, the
sweep NumPy is timed on, the scaling fit, one small workload run end to end in a child process, and
the large-N benchmark at tiny sizes. No timings are checked: only that the figures are measured and
reported as they should be."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from sklearn.datasets import make_friedman1

import _korvane_bindings as kb
from child_process import child_environment

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))

from measure import (action_counts, candidate_sweep, captured_standard_output,  # noqa: E402
                     peak_growth_bytes, scaling_exponent)
import bench_large  # noqa: E402
import report  # noqa: E402

MIB = 2**20


def test_peak_growth_sees_memory_freed_before_the_call_returns():
    def allocate_and_free():
        block = np.ones(64 * MIB // 8)  # touched: resident, not just reserved
        del block

    growth, exact = peak_growth_bytes(allocate_and_free)
    idle, _ = peak_growth_bytes(lambda: None)
    assert exact, "this kernel lets a process reset its peak resident size"
    assert 60 * MIB <= growth <= 80 * MIB
    assert idle <= 4 * MIB


def test_action_counts_come_from_the_verbose_fit_on_file_descriptor_one():
    rng = np.random.default_rng(3)
    basis = rng.standard_normal((60, 30))
    targets = basis[:, [2, 7, 11]] @ np.array([1.0, -2.0, 0.5]) + rng.normal(0, 0.05, 60)
    with captured_standard_output() as lines:
        fit = kb.Korvane(verbose=True).inference(basis, targets)
    counts = action_counts(lines)
    # The model starts with one function; each addition and deletion changes it by one.
    assert 1 + counts["added"] - counts["deleted"] == len(fit["relevant_idx"])
    assert counts["added"] + counts["deleted"] + counts["reestimated"] <= fit["n_iter"]
    with pytest.raises(RuntimeError, match="no action summary"):
        action_counts(["Iter  10: M=  3"])


@pytest.mark.parametrize("S, Q, in_model, best", [
    ([1.0, 1.0, 1.0], [2.0, 3.0, 0.5], [False, True, False], 0),  # in the model: not added
    ([1.0, 1.0, 1.0], [2.0, 3.0, 0.5], [False, False, False], 1),
    ([1.0, 4.0, 1.0], [0.5, 3.0, 0.9], [False, False, False], 1),  # the only Q² > S
])
def test_candidate_sweep_picks_the_largest_eligible_gain(S, Q, in_model, best):
    assert candidate_sweep(np.array(S), np.array(Q), np.array(in_model)) == best


@pytest.mark.parametrize("exponent", [0.5, 1.0, 1.5])
def test_scaling_exponent_of_a_power_law(exponent):
    sizes = np.array([2.5e5, 1e6, 4e6, 1.6e7])
    assert scaling_exponent(sizes, 3e-9 * sizes**exponent) == pytest.approx(exponent)


def test_a_small_workload_in_a_child_reports_every_column(tmp_path):
    out = tmp_path / "rows.json"
    child = subprocess.run([sys.executable, str(BENCH / "workloads.py"), "classification", "120",
                            "--repeats", "1", "--out", str(out)],
                           env=child_environment(), capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    rows = json.loads(out.read_text())
    assert [row["model"] for row in rows] == [
        "korvane", "korvane, Newton search", "RelevanceVectorClassifier",
        "SVC(probability=True)", "LogisticRegression(L1)"]
    ours = rows[0]
    assert ours["kept"] == 1 + ours["added"] - ours["deleted"]
    assert set(ours["memory"]) == {"C", "F", "float32"}
    # A float32 basis is converted to float64: at least one copy of the basis more.
    assert ours["memory"]["float32"] >= 0.9
    assert ours["numpy_seconds"] > 0
    assert 0 <= ours["test_error"] < 0.5
    # The Newton search fits the same model; every model's probabilities beat a coin's.
    assert (rows[1]["kept"], rows[1]["n_iter"]) == (ours["kept"], ours["n_iter"])
    assert all(0 < row["test_log_loss"] < np.log(2) for row in rows)
    # A peer is set against each of korvane's three rows.
    svc = rows[3]
    assert svc["korvane_over_peer"] == pytest.approx(
        [row["seconds"] / svc["seconds"] for row in rows[:3]])
    table = report.markdown(["setting"], rows, report.scaling(rows, ["classification"]))
    assert table.count("| classification ") == 5
    svc_line = next(line for line in table.splitlines() if "SVC" in line)
    assert svc_line.count("x / ") == 2


def test_friedman1_truth_is_the_noise_free_target():
    X, noise_free = make_friedman1(n_samples=200, n_features=10, noise=0.0, random_state=5)
    np.testing.assert_allclose(bench_large.friedman1_truth(X), noise_free, rtol=1e-12)


def test_a_nystroem_pipeline_too_large_for_memory_is_not_started():
    assert bench_large.nystroem_shortfall(1000, 64) is None
    # 10^8 rows x 4096 float64 features: 3 TiB a copy
    assert bench_large.nystroem_shortfall(10**8, 4096).startswith("out of memory")


def test_large_fits_at_tiny_sizes_in_a_child_report_every_estimator(tmp_path):
    out = tmp_path / "bench_large.json"
    child = subprocess.run([sys.executable, str(BENCH / "bench_large.py"), "--sizes", "400",
                            "--five-feature-rows", "300", "--classification-rows", "300", "--components", "16", "32",
                            "--centres-rows", "400", "--centres", "40", "--predict-rows", "500",
                            "--results", str(out)],
                           env=child_environment(), capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    results = json.loads(out.read_text())
    five_features, regression = results["regression"]
    fixed_width = "RelevanceVectorRegressor(gamma=<its gamma_>)"
    assert [row["model"] for row in five_features["rows"]] == ["RelevanceVectorRegressor()",
                                                                fixed_width, "SVR()"]
    assert "fit time over the same fit at its learned coefficients: " in child.stdout
    assert "RelevanceVectorRegressor() fit time over SVR()'s: " in child.stdout
    assert len(five_features["chosen_gamma"]) == 5  # one coefficient per feature
    assert [row["model"] for row in regression["rows"]] == [
        "RelevanceVectorRegressor()", fixed_width, "Nystroem(16) + RidgeCV",
        "Nystroem(32) + RidgeCV", "SVR()"]
    # Every model predicts the noise-free function better than the test rows' own mean does.
    X_test, y_test = make_friedman1(n_samples=bench_large.TEST_ROWS, n_features=10, noise=0.0,
                                    random_state=bench_large.TEST_SEED)
    constant_rmse = np.std(y_test)
    for row in regression["rows"]:
        assert 0 < row["test_rmse"] < constant_rmse
        assert row["fit_seconds"] > 0 and row["predict_seconds_per_million"] > 0
    ours = regression["rows"][0]
    assert 0.5 < ours["coverage_95"] <= 1
    assert ours["predict_std_seconds_per_million"] > 0
    assert [row["kept"] for row in regression["rows"][2:4]] == [16, 32]
    classification, = results["classification"]
    assert [row["model"] for row in classification["rows"]] == [
        "RelevanceVectorClassifier()", 'RelevanceVectorClassifier(gamma="per-feature")',
        "SVC(probability=True)", "Nystroem(2048) + LogisticRegression"]
    for row in classification["rows"]:
        assert 0 <= row["test_error"] < 0.5 and 0 < row["test_log_loss"] < np.log(2)
    assert [row["centres"] for row in results["centres"]["rows"]] == [
        "random rows", "k-means++ seeds"]
    assert all(0 < row["kept"] <= 40 for row in results["centres"]["rows"])
    for table_title in ("friedman1, N = 400", "classification, N = 300", "Centres"):
        assert table_title in child.stdout
