"""A fit over a large sparse basis read in place: a CSR matrix whose dense copy would not fit in
memory, with Gaussian targets from a few of its columns, fitted by
RelevanceVectorRegressor(kernel=None) at its defaults but without the calibration folds (each
fold is another fit of the same size). Prints the fit's time, the growth of the process's peak
memory during the fit next to the size of the matrix and of its dense copy, and which true
columns the fit found; writes them to bench/results/bench_sparse.json.

Usage: python bench/bench_sparse.py [--rows N] [--columns C] [--density D]
"""

import argparse
import json
import pathlib
import time

import numpy as np
import scipy.sparse as sp

from korvane import RelevanceVectorRegressor
from measure import peak_growth_bytes

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "bench_sparse.json"
GIB = 2**30
TRUE_COLUMNS, NOISE = 5, 0.1
SEED = 0


def problem(n_rows, n_columns, density):
    """A CSR basis of standard normal entries at the given density, and targets from
    TRUE_COLUMNS of its columns (among those with at least 5 entries) plus noise."""
    rng = np.random.default_rng(SEED)
    basis = sp.random_array((n_rows, n_columns), density=density, format="csr", rng=rng,
                            data_sampler=rng.standard_normal)
    populated = np.flatnonzero(np.diff(basis.tocsc().indptr) >= 5)
    true_columns = np.sort(rng.choice(populated, TRUE_COLUMNS, replace=False))
    weights = rng.choice([-1.0, 1.0], TRUE_COLUMNS) * rng.uniform(1.0, 3.0, TRUE_COLUMNS)
    targets = basis[:, true_columns] @ weights + NOISE * rng.standard_normal(n_rows)
    return basis, targets, true_columns


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--columns", type=int, default=50000)
    parser.add_argument("--density", type=float, default=0.0005)
    arguments = parser.parse_args()

    basis, targets, true_columns = problem(arguments.rows, arguments.columns, arguments.density)
    matrix_bytes = basis.data.nbytes + basis.indices.nbytes + basis.indptr.nbytes
    dense_bytes = arguments.rows * arguments.columns * 8
    print(f"CSR basis {arguments.rows} x {arguments.columns}, {basis.nnz} entries "
          f"(density {arguments.density}): {matrix_bytes / 2**20:.1f} MiB; "
          f"a dense copy would take {dense_bytes / GIB:.2f} GiB", flush=True)

    outcome = {}

    def fit():
        start = time.perf_counter()
        outcome["model"] = RelevanceVectorRegressor(kernel=None, calibration_folds=None).fit(
            basis, targets)
        outcome["seconds"] = time.perf_counter() - start

    growth, exact = peak_growth_bytes(fit)
    model = outcome["model"]
    kept = model.relevant_indices_
    found = np.intersect1d(kept, true_columns)
    print(f"fit: {outcome['seconds']:.1f} s, {model.n_iter_} iterations, {len(kept)} "
          f"features kept, {len(found)} of the {TRUE_COLUMNS} true columns among them")
    print(f"peak memory growth during the fit: {growth / 2**20:.1f} MiB"
          f"{'' if exact else ' (at least: this kernel keeps the earlier peak)'} "
          f"= {growth / matrix_bytes:.2f} x the sparse matrix, "
          f"{growth / dense_bytes:.4f} x its dense copy")

    RESULTS.parent.mkdir(exist_ok=True)
    RESULTS.write_text(json.dumps({
        "rows": arguments.rows, "columns": arguments.columns, "density": arguments.density,
        "stored_entries": int(basis.nnz), "matrix_bytes": int(matrix_bytes),
        "dense_bytes": dense_bytes, "fit_seconds": outcome["seconds"],
        "peak_growth_bytes": int(growth), "peak_growth_exact": exact,
        "n_iter": int(model.n_iter_), "kept": kept.tolist(),
        "true_columns": true_columns.tolist()}, indent=1))


if __name__ == "__main__":
    main()
