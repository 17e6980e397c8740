"""The demo's pictures, drawn from the fitted problems of comparison.py: the sinc fit with its
predictive band, the two-class boundary, a reliability diagram, the log marginal likelihood
traces, and the evidence against the kernel width. Each function writes one PNG."""

import matplotlib

matplotlib.use("Agg")  # files only: the demo must run without a display

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.lines import Line2D
from sklearn.calibration import calibration_curve

DPI = 100
RELEVANCE_VECTOR_STYLE = {"s": 110, "facecolors": "none", "edgecolors": "black", "linewidths": 1.6}


def save(figure, path):
    figure.savefig(path, dpi=DPI)
    plt.close(figure)


def sinc_fit(problem, path):
    """Training data, the noise-free curve, the predictive mean with a band of two predictive
    standard deviations (noise included), and the training points kept as relevance vectors;
    beyond the training inputs on both sides, where the band widens."""
    korvane = problem.results[0].estimator
    x = np.linspace(-16.0, 16.0, 1601)
    mean, std = korvane.predict(x[:, None], return_std=True)
    kept = korvane.relevant_indices_

    figure, axes = plt.subplots(figsize=(8, 4.5), layout="constrained")
    axes.fill_between(x, mean - 2 * std, mean + 2 * std, color="C0", alpha=0.2,
                      label="mean ± 2 predictive std")
    axes.plot(x, np.sinc(x / np.pi), "k--", linewidth=1, label="sin(x) / x")
    axes.plot(x, mean, color="C0", linewidth=2, label="predictive mean")
    axes.scatter(problem.X_train[:, 0], problem.y_train, s=14, color="0.45", label="training data")
    axes.scatter(problem.X_train[kept, 0], problem.y_train[kept], **RELEVANCE_VECTOR_STYLE,
                 label=f"relevance vectors ({len(kept)} of {len(problem.y_train)})")
    axes.set(xlabel="x", ylabel="y", xlim=(x[0], x[-1]), ylim=(-1.2, 1.8),
             title="RelevanceVectorRegressor on noisy sin(x) / x (training inputs in [-10, 10])")
    axes.legend(loc="upper right", fontsize="small")
    save(figure, path)


def two_class_boundary(problem, path):
    """The training points, korvane's probability of class 1 as filled contours with its decision
    boundary, the support vector classifier's boundary for comparison, and the relevance vectors;
    with a margin without data around them, where the probabilities tend to the intercept's
    logistic, moderated toward even odds."""
    korvane, svc = (result.estimator for result in problem.results)
    low, high = problem.X_train.min(axis=0) - 1.2, problem.X_train.max(axis=0) + 1.2
    grid_x, grid_y = np.meshgrid(np.linspace(low[0], high[0], 300),
                                 np.linspace(low[1], high[1], 300))
    grid = np.column_stack([grid_x.ravel(), grid_y.ravel()])
    probability = korvane.predict_proba(grid)[:, 1].reshape(grid_x.shape)
    svc_decision = svc.decision_function(grid).reshape(grid_x.shape)

    figure, axes = plt.subplots(figsize=(7.5, 6), layout="constrained")
    filled = axes.contourf(grid_x, grid_y, probability, levels=np.linspace(0, 1, 11), cmap="RdBu_r",
                           alpha=0.55)
    axes.contour(grid_x, grid_y, probability, levels=[0.5], colors="black", linewidths=2)
    axes.contour(grid_x, grid_y, svc_decision, levels=[0.0], colors="0.3", linewidths=1.5,
                 linestyles="dashed")
    for label, color in zip(korvane.classes_, ("C0", "C3")):
        members = problem.y_train == label
        axes.scatter(*problem.X_train[members].T, s=16, color=color, edgecolors="white",
                     linewidths=0.4, label=f"class {label:g}")
    axes.scatter(*korvane.relevance_vectors_.T, **RELEVANCE_VECTOR_STYLE,
                 label=f"relevance vectors ({len(korvane.relevance_vectors_)})")
    boundaries = [Line2D([], [], color="black", linewidth=2, label="korvane boundary"),
                  Line2D([], [], color="0.3", linewidth=1.5, linestyle="dashed",
                         label=f"SVC boundary ({len(svc.support_)} support vectors)")]
    axes.legend(handles=axes.get_legend_handles_labels()[0] + boundaries, loc="lower left",
                fontsize="small", framealpha=0.9)
    figure.colorbar(filled, ax=axes, label="probability of class 1 (korvane)")
    axes.set(xlabel="$x_1$", ylabel="$x_2$", title="RelevanceVectorClassifier on two mixed classes")
    save(figure, path)


def reliability(problem, path):
    """Observed frequency of class 1 against predicted probability on the test set, for every
    classifier, with the number of test points behind each bin underneath."""
    figure, (curves, counts) = plt.subplots(2, 1, figsize=(6.5, 7), sharex=True,
                                            layout="constrained",
                                            gridspec_kw={"height_ratios": [3, 1]})
    curves.plot([0, 1], [0, 1], color="0.5", linestyle="dotted", label="perfectly calibrated")
    bins = np.linspace(0, 1, 11)
    for color, result in zip(("C0", "C1"), problem.results):
        probability = result.estimator.predict_proba(problem.X_test)[:, 1]
        observed, predicted = calibration_curve(problem.y_test, probability, n_bins=len(bins) - 1)
        curves.plot(predicted, observed, marker="o", color=color,
                    label=f"{result.name}: Brier {result.scores['Brier']:.3f}, "
                          f"log-loss {result.scores['log-loss']:.3f}")
        counts.hist(probability, bins=bins, histtype="step", linewidth=1.5, color=color)
    curves.set(ylabel="observed frequency of class 1", xlim=(0, 1), ylim=(0, 1),
               title=f"Reliability on {len(problem.y_test)} test points")
    curves.legend(loc="upper left", fontsize="small")
    counts.set(xlabel="predicted probability of class 1", ylabel="test points")
    save(figure, path)


def log_marginal_likelihood(traces, path):
    """How the log marginal likelihood climbs during a fit, one panel per (title, trace) pair."""
    figure, panels = plt.subplots(1, len(traces), figsize=(5 * len(traces), 4),
                                  layout="constrained")
    for axes, (title, trace) in zip(np.atleast_1d(panels), traces):
        axes.plot(np.arange(1, len(trace) + 1), trace, linewidth=1.8)
        axes.set(xlabel="iteration", ylabel="log marginal likelihood",
                 title=f"{title}: {len(trace)} iterations")
        axes.grid(alpha=0.3)
    figure.suptitle("The log marginal likelihood during korvane's fits")
    save(figure, path)


def evidence_against_width(model, path):
    """The log marginal likelihood of the fit at each kernel width a regressor's
    ``gamma="evidence"`` search tried, the chosen width marked; widths whose fit interpolated
    (not admitted) along the bottom."""
    search = model.gamma_search_
    gamma, evidence = search["gamma"], search["log_marginal_likelihood"]
    admitted = ~np.isnan(evidence)
    figure, axes = plt.subplots(figsize=(6, 4), layout="constrained")
    axes.plot(gamma[admitted], evidence[admitted], "o-", linewidth=1.8, label="width tried")
    if not admitted.all():
        axes.plot(gamma[~admitted], np.full((~admitted).sum(), np.min(evidence[admitted])), "x",
                  color="grey", label="fit interpolates: not admitted")
    axes.axvline(model.gamma_, color="black", linestyle="--",
                 label=f"chosen: gamma = {model.gamma_:.3g}")
    axes.set(xscale="log", xlabel="kernel coefficient gamma (log scale)",
             ylabel="log marginal likelihood",
             title=f"Choosing the kernel width: {len(gamma)} fits")
    axes.grid(alpha=0.3)
    axes.legend()
    save(figure, path)
