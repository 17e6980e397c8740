"""
===========================================
Kernel fits on many rows: candidate centres
===========================================

With every training row a candidate, a kernel fit of N rows holds the N x N kernel and its work
per iteration grows as about N². With ``candidates=C`` the estimators centre their kernel
functions on C rows drawn at random instead (beyond 1000 rows they draw 1000 by default). The
fit then reads the rows once, in blocks, condensing them to sums over the centres: memory holds
C² numbers and one block, whatever N, and the relevance vectors are the kept centres.

Here a :class:`~korvane.RelevanceVectorRegressor` on 300 centres is fitted to growing numbers of
rows of scikit-learn's ``make_friedman1``, and scored against the noise-free target on held-out
rows.
"""

# %%
# The data, and the kernel's coefficients learned once
# ----------------------------------------------------
# ``make_friedman1`` has ten inputs; the target depends on the first five, plus noise of
# standard deviation 1. The regressor's default learns one kernel coefficient per input by the
# evidence (see :ref:`sphx_glr_auto_examples_plot_kernel_width.py`); that search costs a
# number of fits, so it runs once here, on a small sample, and the fits on more rows reuse the
# coefficients it found.

import time

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_friedman1
from sklearn.metrics import root_mean_squared_error

from korvane import RelevanceVectorRegressor

sizes = [1000, 2000, 5000, 10000, 20000]
n_test = 1000
X, y = make_friedman1(max(sizes) + n_test, noise=1.0, random_state=0)
# The same rows without the noise: the function the fits try to recover.
_, truth = make_friedman1(max(sizes) + n_test, noise=0.0, random_state=0)
X_train, y_train = X[:-n_test], y[:-n_test]
X_test, y_test, truth_test = X[-n_test:], y[-n_test:], truth[-n_test:]

# Only the coefficients are wanted from this fit, not its error bars: no calibration folds.
coefficients = RelevanceVectorRegressor(calibration_folds=None).fit(
    X_train[:300], y_train[:300]).gamma_
print("learned coefficients:", coefficients.round(3))

# %%
# Fits on more and more rows
# --------------------------
# Every fit offers the same number of candidate centres, drawn from its own rows.

fits = []
for n in sizes:
    start = time.perf_counter()
    model = RelevanceVectorRegressor(gamma=coefficients, candidates=300, random_state=0)
    model.fit(X_train[:n], y_train[:n])
    seconds = time.perf_counter() - start
    rmse = root_mean_squared_error(truth_test, model.predict(X_test))
    fits.append((n, seconds, rmse, len(model.relevant_indices_)))
    print(f"{n:>6} rows: {seconds:.1f} s, test RMSE {rmse:.3f}, "
          f"{len(model.relevant_indices_)} of 300 centres kept")
n_rows, seconds, rmse, kept = np.array(fits).T

fig, (error_ax, kept_ax, time_ax) = plt.subplots(1, 3, figsize=(12, 4), layout="constrained")
error_ax.plot(n_rows, rmse, "o-")
error_ax.set(ylabel="test RMSE against the noise-free target", title="Error")
kept_ax.plot(n_rows, kept, "o-", color="C1")
kept_ax.set(ylabel="centres kept (of 300)", title="Relevance vectors", ylim=(0, None))
time_ax.plot(n_rows, seconds, "o-", color="C2")
time_ax.set(ylabel="fit time (s)", title="Fit time on this machine", ylim=(0, None))
for ax in (error_ax, kept_ax, time_ax):
    ax.set(xscale="log", xlabel="training rows N")
    ax.set_xticks(sizes, labels=[f"{n:,}" for n in sizes], minor=False)
    ax.minorticks_off()
    ax.grid(alpha=0.3)
fig.suptitle("RelevanceVectorRegressor(candidates=300) on friedman1")
plt.show()

# %%
# Predictions of the largest fit, with their error bars
# -----------------------------------------------------
# The predictive standard deviation (``return_std=True``) includes the noise, so two of them
# around the prediction should hold about 95 % of the observed held-out targets. The picture
# shows 100 of the held-out rows; the title counts over all of them.

mean, std = model.predict(X_test, return_std=True)
covered = np.mean(np.abs(y_test - mean) <= 2 * std)
shown = slice(0, 100)
fig, ax = plt.subplots(figsize=(6, 5.5), layout="constrained")
ax.errorbar(y_test[shown], mean[shown], yerr=2 * std[shown], fmt="o", markersize=4,
            elinewidth=1, alpha=0.7, label="prediction ± 2 predictive std")
limits = [y_test[shown].min() - 1, y_test[shown].max() + 1]
ax.plot(limits, limits, "k--", linewidth=1, label="prediction = observed")
ax.set(xlim=limits, ylim=limits, xlabel="observed held-out target", ylabel="predicted",
       title=f"Fit on {sizes[-1]} rows: {covered:.1%} of {n_test} held-out targets\n"
             "within two predictive standard deviations")
ax.legend(loc="upper left")
plt.show()
