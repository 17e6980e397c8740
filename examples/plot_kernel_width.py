"""
=========================
Choosing the kernel width
=========================

A Gaussian kernel fit is only as good as its width, and :class:`~korvane.RelevanceVectorRegressor`
can learn it from the data by the same log marginal likelihood (the evidence) that chooses its
relevance vectors.

``gamma="evidence"`` chooses one width: starting from the ``"scale"`` value it tries widths a
factor of two apart, wider and then narrower, while the evidence rises, then refines the best.
A width whose fit would interpolate the data is never chosen. ``gamma_search_`` keeps every
width tried with its evidence, and ``gamma_`` the one chosen.

The regressor's default, ``gamma="per-feature"``, goes further and learns one coefficient per
input feature: a feature whose coefficient falls towards zero no longer moves the kernel, so
the coefficients also say which inputs matter.
"""

# %%
# One width by the evidence
# -------------------------
# The noisy sin(x) / x of :ref:`sphx_glr_auto_examples_plot_sinc_regression.py`.

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_friedman1

from korvane import RelevanceVectorRegressor
from korvane.datasets import make_sinc_regression

X, y = make_sinc_regression(100, noise=0.1, random_state=0)
model = RelevanceVectorRegressor(gamma="evidence").fit(X, y)
gamma = model.gamma_search_["gamma"]
evidence = model.gamma_search_["log_marginal_likelihood"]
# NaN marks a width whose fit interpolated the data and was not admitted.
admitted = ~np.isnan(evidence)

fig, ax = plt.subplots(figsize=(6.5, 4.5), layout="constrained")
ax.plot(gamma[admitted], evidence[admitted], "o-", linewidth=1.8, label="width tried")
if not admitted.all():
    ax.plot(gamma[~admitted], np.full((~admitted).sum(), evidence[admitted].min()), "x",
            color="grey", label="fit interpolates: not admitted")
ax.axvline(model.gamma_, color="black", linestyle="--",
           label=f"chosen: gamma = {model.gamma_:.3g}")
# Powers of two: the search steps by factors of two before it refines.
ax.set_xscale("log", base=2)
ax.set(xlabel="kernel coefficient gamma (log scale)",
       ylabel="log marginal likelihood", title=f"Choosing the kernel width: {len(gamma)} fits")
ax.grid(alpha=0.3)
ax.legend()
plt.show()

# %%
# One coefficient per feature
# ---------------------------
# scikit-learn's ``make_friedman1`` has ten inputs, of which only the first five enter the
# target; the other five are noise. The default regressor learns a coefficient for each of
# them, in inverse squared units of that input: those of the five irrelevant inputs end up
# below those of the inputs that matter, most of them by orders of magnitude.

X, y = make_friedman1(300, noise=1.0, random_state=0)
model = RelevanceVectorRegressor().fit(X, y)

features = np.arange(1, X.shape[1] + 1)
fig, ax = plt.subplots(figsize=(6.5, 4.5), layout="constrained")
ax.bar(features[:5], model.gamma_[:5], color="C0", label="inputs that enter the target")
ax.bar(features[5:], model.gamma_[5:], color="0.6", label="irrelevant inputs")
ax.set(yscale="log", xticks=features, xlabel="input feature",
       ylabel="learned coefficient gamma_d (log scale)",
       title="Per-feature coefficients on friedman1 (300 rows)")
ax.legend()
plt.show()
