"""
=====================================
Regression with predictive error bars
=====================================

A :class:`~korvane.RelevanceVectorRegressor` fitted on 100 noisy samples of sin(x) / x, drawn
uniformly from [-10, 10]. The fit keeps a few of the training points as relevance vectors, the
centres of the Gaussian kernel functions that make up its predictive mean, and gives each
prediction a standard deviation (``predict(X, return_std=True)``) that includes the noise.

The curve is drawn beyond the training inputs on both sides: there the mean falls back to the
intercept and the band widens toward the spread of the targets, instead of claiming to know as
much as among the data.
"""

# %%
# The data and the fit
# --------------------
# The kernel is a Gaussian of width 2, that is ``gamma = 1 / (2 * 2**2)``. The regressor can
# also choose the width itself by the evidence: see
# :ref:`sphx_glr_auto_examples_plot_kernel_width.py`.

import matplotlib.pyplot as plt
import numpy as np

from korvane import RelevanceVectorRegressor
from korvane.datasets import make_sinc_regression, sinc

X, y = make_sinc_regression(100, noise=0.1, random_state=0)
model = RelevanceVectorRegressor(gamma=1 / (2 * 2.0**2)).fit(X, y)
kept = model.relevant_indices_
print(f"kept {len(kept)} of {len(y)} training points as relevance vectors")

# %%
# The predictive mean and a band of two standard deviations
# ---------------------------------------------------------
# The band holds the noise, the uncertainty of the kept weights, and that of a function
# centred on the query that the model does not have, which grows away from the data.

x = np.linspace(-16.0, 16.0, 1601)
mean, std = model.predict(x[:, None], return_std=True)

fig, ax = plt.subplots(figsize=(8, 4.5), layout="constrained")
ax.fill_between(x, mean - 2 * std, mean + 2 * std, color="C0", alpha=0.2,
                label="mean ± 2 predictive std")
ax.plot(x, sinc(x), "k--", linewidth=1, label="sin(x) / x")
ax.plot(x, mean, color="C0", linewidth=2, label="predictive mean")
ax.scatter(X[:, 0], y, s=14, color="0.45", label="training data")
ax.scatter(X[kept, 0], y[kept], s=110, facecolors="none", edgecolors="black", linewidths=1.6,
           label=f"relevance vectors ({len(kept)} of {len(y)})")
ax.set(xlabel="x", ylabel="y", xlim=(x[0], x[-1]), ylim=(-1.2, 1.8),
       title="RelevanceVectorRegressor on noisy sin(x) / x (training inputs in [-10, 10])")
ax.legend(loc="upper right", fontsize="small")
plt.show()
