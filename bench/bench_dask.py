"""A fit over a kernel basis larger than any worker's memory, on a local Dask cluster of two
worker processes, beside the in-memory fit of the largest basis that fits this machine.

Prints the fit time, the rounds of tasks and the bytes moved (in total and per iteration), and
writes them to bench/results/bench_dask.json.

With --friedman1-rows N it fits the default regressor instead on N rows of friedman1 (10
standardised features) held in row chunks by the cluster's workers, beside the same fit in
memory: both fit times, the time of the pass over the rows within each, and how far apart the two
models are; written to bench/results/bench_dask_rows.json.

Usage: python bench/bench_dask.py [--samples N] [--memory-limit GIB] [--classification]
       python bench/bench_dask.py --friedman1-rows N [--memory-limit GIB] [--chunk-rows N]
"""

import argparse
import json
import logging
import pathlib
import time

import dask
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait
from sklearn.metrics.pairwise import rbf_kernel

from _korvane_bindings import Bernoulli, Gaussian, Korvane
from bench_large import friedman1
from korvane import RelevanceVectorRegressor, _engine
from korvane._fit_steps import InMemorySteps
from korvane.dask import DaskColumnSource, kernel_basis
from korvane.dask._estimator_steps import DaskSteps
from korvane.datasets import make_sinc_regression, make_two_class_mixture

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "bench_dask.json"
ROWS_RESULTS = RESULTS.with_name("bench_dask_rows.json")
GIB = 2**30
# A basis uses itself, its kernel computation's temporaries and the engine's working vectors:
# an in-memory fit needs about this many times the basis in free memory.
IN_MEMORY_FOOTPRINT = 3
TEN_MILLION = 10_000_000


def problem(classification, n_samples):
    """Inputs, targets, engine likelihood and RBF width of one workload."""
    if classification:
        inputs, labels = make_two_class_mixture(n_samples, random_state=0)
        return inputs, labels.astype(float), Bernoulli, 1.0 / (2 * 0.3**2)
    X, y = make_sinc_regression(n_samples, noise=0.1, random_state=0)
    return X, y, Gaussian, 1.0 / (2 * 2.0**2)


def available_memory():
    with open("/proc/meminfo") as meminfo:
        fields = dict(line.split(":", 1) for line in meminfo)
    return int(fields["MemAvailable"].split()[0]) * 1024


def fit_on_cluster(inputs, targets, likelihood, gamma, memory_limit, chunk_bytes):
    """The kernel basis computed and persisted on the workers, then one fit over it."""
    with dask.config.set({"array.chunk-size": chunk_bytes}), \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                         memory_limit=memory_limit, dashboard_address=":0",
                         silence_logs=logging.ERROR) \
            as cluster, Client(cluster) as client:
        start = time.perf_counter()
        basis = kernel_basis(da.from_array(inputs), kernel="rbf", gamma=gamma)
        source = DaskColumnSource(basis, client=client)
        persist_seconds = time.perf_counter() - start

        start = time.perf_counter()
        result = _engine.inference(Korvane(likelihood=likelihood, use_bias=True),
                                            source, targets)
        fit_seconds = time.perf_counter() - start
        spilled = sum(client.run(lambda dask_worker: dask_worker.data.spilled_total.disk)
                      .values())
        return {
            "chunks": len(basis.chunks[1]),
            "chunk_bytes": int(basis.shape[0] * max(basis.chunks[1]) * 8),
            "persist_seconds": persist_seconds,
            "fit_seconds": fit_seconds,
            "spilled_bytes": int(spilled),
            "n_iter": int(result["n_iter"]),
            "kept": len(result["relevant_idx"]),
            "relevant_idx": result["relevant_idx"].tolist(),
            "rounds": source.traffic.rounds,
            "rounds_by_call": dict(source.traffic.calls),
            "bytes_to_workers": source.traffic.bytes_to_workers,
            "bytes_from_workers": source.traffic.bytes_from_workers,
        }


def fit_in_memory(inputs, targets, likelihood, gamma):
    start = time.perf_counter()
    basis = rbf_kernel(inputs, gamma=gamma)
    build_seconds = time.perf_counter() - start
    start = time.perf_counter()
    result = Korvane(likelihood=likelihood, use_bias=True).inference(basis, targets)
    return {"build_seconds": build_seconds, "fit_seconds": time.perf_counter() - start,
            "n_iter": int(result["n_iter"]), "relevant_idx": result["relevant_idx"].tolist()}


def timed_regressor_fit(X, y, steps_class):
    """The default regressor fitted on X, its fit time, and the times of the passes over the
    rows that `steps_class`, the steps of that fit, made within it."""
    seconds = []
    pass_over_rows = steps_class.row_sums

    def timed_pass(steps, rows, *args, **kwargs):
        start = time.perf_counter()
        sums = pass_over_rows(steps, rows, *args, **kwargs)
        # Not the passes of the kernel width's search, on a sample of the rows.
        if rows.shape[0] == X.shape[0]:
            seconds.append(time.perf_counter() - start)
        return sums

    steps_class.row_sums = timed_pass
    try:
        start = time.perf_counter()
        model = RelevanceVectorRegressor(random_state=0).fit(X, y)
        return model, time.perf_counter() - start, seconds
    finally:
        steps_class.row_sums = pass_over_rows


def relative_difference(a, b):
    return float(np.max(np.abs(a - b)) / np.max(np.abs(b)))


def rows_on_cluster(n_rows, memory_limit, chunk_rows):
    """The default regressor on friedman1's rows in memory and on the cluster's workers."""
    data = friedman1(n_rows)
    memory, memory_seconds, memory_passes = timed_regressor_fit(data["X"], data["y"],
                                                                     InMemorySteps)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      memory_limit=memory_limit, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster):
        X = da.from_array(data["X"], chunks=(chunk_rows, -1)).persist()
        wait(X)
        cluster_model, cluster_seconds, cluster_passes = timed_regressor_fit(X, data["y"],
                                                                               DaskSteps)
    mean, std = memory.predict(data["X_test"], return_std=True)
    cluster_mean, cluster_std = cluster_model.predict(data["X_test"], return_std=True)
    return {
        "rows": n_rows, "chunk_rows": chunk_rows, "chunks": len(X.chunks[0]),
        "worker_memory_limit": memory_limit,
        "in_memory": {"fit_seconds": memory_seconds, "row_pass_seconds": memory_passes},
        "cluster": {"fit_seconds": cluster_seconds, "row_pass_seconds": cluster_passes},
        "centres": int(memory.X_fit_.shape[0]), "calibration_folds": memory.calibration_folds,
        "kept": len(memory.relevant_indices_),
        "same_kept_functions": bool(np.array_equal(memory.relevant_indices_,
                                                   cluster_model.relevant_indices_)),
        "coef_relative_difference": relative_difference(cluster_model.coef_, memory.coef_),
        "mean_relative_difference": relative_difference(cluster_mean, mean),
        "std_relative_difference": relative_difference(cluster_std, std),
        "test_rmse": float(np.sqrt(np.mean((mean - data["truth_test"]) ** 2))),
    }


def report_rows(result):
    memory, cluster = result["in_memory"], result["cluster"]
    print(f"friedman1, {result['rows']} rows x 10 standardised features, default "
          f"RelevanceVectorRegressor(random_state=0); 2 worker processes x "
          f"{result['worker_memory_limit'] / GIB:.2f} GiB, {result['chunks']} row chunks of "
          f"{result['chunk_rows']} rows")
    for name, fit in (("in memory", memory), ("cluster", cluster)):
        passes = ", ".join(f"{seconds:.1f} s" for seconds in fit["row_pass_seconds"])
        print(f"  {name}: fit {fit['fit_seconds']:.1f} s, of which the pass over the rows "
              f"{passes}")
    print(f"  cluster / in memory: {cluster['fit_seconds'] / memory['fit_seconds']:.2f}x")
    print(f"  {result['kept']} functions kept, the same on both: "
          f"{'yes' if result['same_kept_functions'] else 'no'}; largest relative difference: "
          f"weights {result['coef_relative_difference']:.1e}, test mean "
          f"{result['mean_relative_difference']:.1e}, test std "
          f"{result['std_relative_difference']:.1e}; test RMSE {result['test_rmse']:.4f}")
    # The pass's traffic: each task gets its rows' targets and the centres, and each chunk's
    # sums (with their rounding errors, per calibration fold) are added pairwise on the workers.
    sums_bytes = 2 * result["calibration_folds"] * (result["centres"] + 1) ** 2 * 8
    print(f"  the pass: one round of {result['chunks']} tasks and {result['chunks'] - 1} "
          f"pairwise additions; to the workers 8 bytes of target a row and "
          f"{result['centres'] * 10 * 8 / 2**10:.0f} KiB of centres a task; a chunk's sums "
          f"{sums_bytes / 2**20:.0f} MiB, of which the client receives one set")
    scale = TEN_MILLION / result["rows"]
    pass_seconds = cluster["row_pass_seconds"][-1]
    rest = cluster["fit_seconds"] - pass_seconds
    print(f"  {TEN_MILLION} rows on a cluster of this shape, extrapolated: the pass "
          f"{pass_seconds * scale:.0f} s; the fit between {rest + pass_seconds * scale:.0f} s "
          f"(the rest as here) and {cluster['fit_seconds'] * scale:.0f} s (all of it growing "
          f"with the rows)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=20000,
                        help="training inputs; the kernel basis is samples x samples")
    parser.add_argument("--memory-limit", type=float, default=1.0,
                        help="memory limit of each worker, GiB")
    parser.add_argument("--chunk-mib", type=int, default=64, help="column chunk size, MiB")
    parser.add_argument("--classification", action="store_true",
                        help="a binary-target fit (a round every iteration) instead of sinc")
    parser.add_argument("--friedman1-rows", type=int,
                        help="fit the default regressor on this many rows held by the workers")
    parser.add_argument("--chunk-rows", type=int, default=100_000,
                        help="rows per chunk with --friedman1-rows")
    arguments = parser.parse_args()
    if arguments.friedman1_rows:
        result = rows_on_cluster(arguments.friedman1_rows, int(arguments.memory_limit * GIB),
                                 arguments.chunk_rows)
        report_rows(result)
        ROWS_RESULTS.parent.mkdir(exist_ok=True)
        ROWS_RESULTS.write_text(json.dumps(result, indent=1))
        return

    n = arguments.samples
    basis_bytes = n * n * 8
    memory_limit = int(arguments.memory_limit * GIB)
    inputs, targets, likelihood, gamma = problem(arguments.classification, n)
    workload = "classification, two 2-D mixtures" if arguments.classification else "sinc"
    print(f"{workload}: RBF basis {n} x {n} = {basis_bytes / GIB:.2f} GiB, plus a bias; "
          f"2 worker processes x {memory_limit / GIB:.2f} GiB memory limit "
          f"(basis / limit = {basis_bytes / memory_limit:.1f})", flush=True)

    cluster = fit_on_cluster(inputs, targets, likelihood, gamma, memory_limit,
                             arguments.chunk_mib * 2**20)
    iterations = cluster["n_iter"]
    print(f"cluster: basis computed on the workers in {cluster['persist_seconds']:.1f} s "
          f"({cluster['chunks']} chunks of up to {cluster['chunk_bytes'] / 2**20:.0f} MiB, "
          f"{cluster['spilled_bytes'] / GIB:.2f} GiB spilled to disk at the end)")
    print(f"cluster fit: {cluster['fit_seconds']:.1f} s, {iterations} iterations, "
          f"{cluster['kept']} functions kept")
    print(f"  task rounds: {cluster['rounds']} ({cluster['rounds'] / iterations:.3f} per "
          f"iteration) {cluster['rounds_by_call']}")
    print(f"  bytes to workers: {cluster['bytes_to_workers'] / 2**20:.1f} MiB "
          f"({cluster['bytes_to_workers'] / iterations / 2**10:.1f} KiB per iteration); "
          f"from workers: {cluster['bytes_from_workers'] / 2**20:.1f} MiB "
          f"({cluster['bytes_from_workers'] / iterations / 2**10:.1f} KiB per iteration); "
          f"basis: {basis_bytes / 2**20:.0f} MiB")

    fitting = n
    while IN_MEMORY_FOOTPRINT * fitting**2 * 8 > available_memory():
        fitting = int(fitting / 1.25)
    memory_inputs, memory_targets, _, _ = problem(arguments.classification, fitting)
    in_memory = fit_in_memory(memory_inputs, memory_targets, likelihood, gamma)
    print(f"in memory, N = {fitting} ({fitting**2 * 8 / GIB:.2f} GiB basis): fit "
          f"{in_memory['fit_seconds']:.1f} s after {in_memory['build_seconds']:.1f} s building "
          f"the basis, {in_memory['n_iter']} iterations")
    if fitting == n:
        same = in_memory["relevant_idx"] == cluster["relevant_idx"]
        print(f"  same relevant functions as the cluster fit: {'yes' if same else 'no'}")

    RESULTS.parent.mkdir(exist_ok=True)
    RESULTS.write_text(json.dumps({"samples": n, "basis_bytes": basis_bytes,
                                   "worker_memory_limit": memory_limit, "workload": workload,
                                   "cluster": cluster, "in_memory_samples": fitting,
                                   "in_memory": in_memory}, indent=1))


if __name__ == "__main__":
    main()
