"""Run inside an environment where only NumPy and the korvane wheel are installed: fits one sparse
linear regression and one logistic classification through the extension module, and prints as
JSON what they found and which shared libraries the process actually mapped."""

import json

import numpy as np

import _korvane_bindings as bindings


def weights_over_all_columns(fit, n_columns):
    """The fitted weights placed at their columns, zero where a column was pruned."""
    weights = np.zeros(n_columns)
    weights[fit["relevant_idx"]] = fit["mean"]
    return weights


def regression_fit(rng):
    """Ten candidate features, three of which carry the targets."""
    x = rng.normal(size=(200, 10))
    weights = np.zeros(10)
    weights[[1, 4, 7]] = [2.0, -3.0, 1.5]
    y = x @ weights + rng.normal(0.0, 0.1, 200)
    fit = bindings.Korvane(likelihood=bindings.Gaussian).inference(x, y)
    return {"relevant_idx": fit["relevant_idx"].tolist(), "true_weights": weights.tolist(),
            "weights": weights_over_all_columns(fit, 10).tolist(), "noise_std": fit["beta"] ** -0.5}


def classification_fit(rng):
    """Labels from the sign of a noisy linear score; the Laplace step runs liblbfgs."""
    x = rng.normal(size=(300, 5))
    score = x @ np.array([3.0, 0.0, 0.0, -3.0, 0.0]) + rng.logistic(scale=0.3, size=300)
    labels = (score > 0).astype(float)
    fit = bindings.Korvane(likelihood=bindings.Bernoulli, use_bias=True).inference(x, labels)
    weights = weights_over_all_columns(fit, 6)
    accuracy = np.mean((np.hstack([x, np.ones((300, 1))]) @ weights > 0) == (labels == 1))
    return {"relevant_idx": fit["relevant_idx"].tolist(), "weights": weights.tolist(),
            "training_accuracy": float(accuracy)}


def mapped_libraries():
    """Paths of the shared objects this process has mapped: what the loader really chose."""
    with open("/proc/self/maps") as maps:
        paths = {line.split(maxsplit=5)[-1].strip() for line in maps if ".so" in line}
    return sorted(path for path in paths if path.startswith("/"))


def main():
    rng = np.random.default_rng(0)
    print(json.dumps({"module": bindings.__file__, "regression": regression_fit(rng),
                      "classification": classification_fit(rng), "libraries": mapped_libraries()}))


if __name__ == "__main__":
    main()
