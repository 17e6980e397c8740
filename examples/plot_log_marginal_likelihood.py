"""
========================================
How a fit climbs the marginal likelihood
========================================

A relevance vector machine fits by maximising the log marginal likelihood (the evidence) of
the targets. Each iteration takes the one action that raises it most: adding a basis function,
deleting one, or re-estimating the prior precision of one already in the model. The fit stops
when no action gains more than a small tolerance. ``log_marginal_likelihood_trace_`` keeps the
value after every iteration; here are the traces of a regression and of a classification fit.
"""

# %%
# A regression and a classification
# ---------------------------------
# The noisy sin(x) / x of :ref:`sphx_glr_auto_examples_plot_sinc_regression.py` and the two
# classes of :ref:`sphx_glr_auto_examples_plot_two_class_boundary.py`. The classifier keeps one
# trace per binary problem it solves; two classes make one problem.

import matplotlib.pyplot as plt
import numpy as np

from korvane import RelevanceVectorClassifier, RelevanceVectorRegressor
from korvane.datasets import make_sinc_regression, make_two_class_mixture

X, y = make_sinc_regression(100, noise=0.1, random_state=0)
regressor = RelevanceVectorRegressor(gamma=1 / (2 * 2.0**2)).fit(X, y)
X, y = make_two_class_mixture(250, random_state=0)
classifier = RelevanceVectorClassifier(gamma=1 / (2 * 0.3**2)).fit(X, y)
traces = {"Regression on sin(x) / x": regressor.log_marginal_likelihood_trace_,
          "Classification of two classes": classifier.log_marginal_likelihood_trace_[0]}

# %%
# The traces
# ----------
# The evidence climbs steeply while the first functions, which explain most of the targets,
# enter, then levels off as the rest are refined. Each action is chosen to raise it; a
# classification fit, though, climbs a Laplace approximation of the evidence taken at the
# posterior mode, which moves when the model changes, so its trace can dip a little.

fig, panels = plt.subplots(1, len(traces), figsize=(10, 4), layout="constrained")
for ax, (title, trace) in zip(panels, traces.items()):
    ax.plot(np.arange(1, len(trace) + 1), trace, linewidth=1.8)
    ax.set(xlabel="iteration", ylabel="log marginal likelihood",
           title=f"{title}: {len(trace)} iterations")
    ax.grid(alpha=0.3)
fig.suptitle("The log marginal likelihood during korvane's fits")
plt.show()
