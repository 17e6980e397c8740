"""
===================================
Classifying two overlapping classes
===================================

A :class:`~korvane.RelevanceVectorClassifier` fitted on 250 points of two overlapping classes in
the plane, each class a mixture of two Gaussians. The filled contours are its probability of
class 1, the solid line its decision boundary, and the circled points its relevance vectors. The
dashed line is the boundary of :class:`sklearn.svm.SVC` with the same Gaussian kernel, for
comparison: the support vector machine needs many more of the training points to draw it.

Around the data there is a margin without any: there the probabilities tend to the logistic of
the intercept, moderated toward even odds by the uncertainty of the function at the query.
"""

# %%
# The data and the two fits
# -------------------------
# Both classifiers use a Gaussian kernel of width 0.3, ``gamma = 1 / (2 * 0.3**2)``.

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.lines import Line2D
from sklearn.svm import SVC

from korvane import RelevanceVectorClassifier
from korvane.datasets import make_two_class_mixture

gamma = 1 / (2 * 0.3**2)
X, y = make_two_class_mixture(250, random_state=0)
model = RelevanceVectorClassifier(gamma=gamma).fit(X, y)
svc = SVC(gamma=gamma).fit(X, y)
print(f"{len(model.relevance_vectors_)} relevance vectors, {len(svc.support_)} support vectors")

# %%
# Probability, boundaries and kept points
# ---------------------------------------
# Both models are evaluated on a grid over the data and a margin around it.

low, high = X.min(axis=0) - 1.2, X.max(axis=0) + 1.2
grid_x, grid_y = np.meshgrid(np.linspace(low[0], high[0], 300), np.linspace(low[1], high[1], 300))
grid = np.column_stack([grid_x.ravel(), grid_y.ravel()])
probability = model.predict_proba(grid)[:, 1].reshape(grid_x.shape)
svc_decision = svc.decision_function(grid).reshape(grid_x.shape)

fig, ax = plt.subplots(figsize=(7.5, 6), layout="constrained")
filled = ax.contourf(grid_x, grid_y, probability, levels=np.linspace(0, 1, 11), cmap="RdBu_r",
                     alpha=0.55)
ax.contour(grid_x, grid_y, probability, levels=[0.5], colors="black", linewidths=2)
ax.contour(grid_x, grid_y, svc_decision, levels=[0.0], colors="0.3", linewidths=1.5,
           linestyles="dashed")
for label, color in zip(model.classes_, ("C0", "C3")):
    ax.scatter(*X[y == label].T, s=16, color=color, edgecolors="white", linewidths=0.4,
               label=f"class {label:g}")
ax.scatter(*model.relevance_vectors_.T, s=110, facecolors="none", edgecolors="black",
           linewidths=1.6, label=f"relevance vectors ({len(model.relevance_vectors_)})")
# Contour lines have no legend entries of their own.
boundaries = [Line2D([], [], color="black", linewidth=2, label="korvane boundary"),
              Line2D([], [], color="0.3", linewidth=1.5, linestyle="dashed",
                     label=f"SVC boundary ({len(svc.support_)} support vectors)")]
ax.legend(handles=ax.get_legend_handles_labels()[0] + boundaries, loc="lower left",
          fontsize="small", framealpha=0.9)
fig.colorbar(filled, ax=ax, label="probability of class 1 (korvane)")
ax.set(xlabel="$x_1$", ylabel="$x_2$", title="RelevanceVectorClassifier on two mixed classes")
plt.show()
