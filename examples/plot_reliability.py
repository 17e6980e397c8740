"""
========================================
Reliability of the predicted probability
========================================

Are the probabilities of a :class:`~korvane.RelevanceVectorClassifier` honest? A reliability
diagram answers on 5000 test points: it bins the predicted probability of class 1 and plots, in
each bin, the frequency of class 1 actually observed. A perfectly calibrated classifier lies on
the diagonal. Beside korvane's probabilities, which are moderated by the uncertainty of the
function at each point, are those of ``SVC(probability=True)``, which fits a logistic
curve to its decision values by cross-validation (Platt scaling). The histogram underneath counts
the test points behind each bin.
"""

# %%
# Two classifiers on the same training data
# -----------------------------------------
# The same two-class mixture as in :ref:`sphx_glr_auto_examples_plot_two_class_boundary.py`,
# both classifiers with a Gaussian kernel of width 0.3; a larger test set from another seed.

import matplotlib.pyplot as plt
import numpy as np
from sklearn.calibration import calibration_curve
from sklearn.metrics import brier_score_loss, log_loss
from sklearn.svm import SVC

from korvane import RelevanceVectorClassifier
from korvane.datasets import make_two_class_mixture

gamma = 1 / (2 * 0.3**2)
X_train, y_train = make_two_class_mixture(250, random_state=0)
X_test, y_test = make_two_class_mixture(5000, random_state=1)
classifiers = {
    "RelevanceVectorClassifier": RelevanceVectorClassifier(gamma=gamma),
    "SVC(probability=True)": SVC(gamma=gamma, probability=True, random_state=0),
}
probabilities = {name: classifier.fit(X_train, y_train).predict_proba(X_test)[:, 1]
                 for name, classifier in classifiers.items()}

# %%
# The reliability diagram
# -----------------------
# The legend gives each classifier's Brier score and log-loss on the test points: lower is
# better for both.

bins = np.linspace(0, 1, 11)
fig, (curves, counts) = plt.subplots(2, 1, figsize=(6.5, 7), sharex=True, layout="constrained",
                                     gridspec_kw={"height_ratios": [3, 1]})
curves.plot([0, 1], [0, 1], color="0.5", linestyle="dotted", label="perfectly calibrated")
for color, (name, probability) in zip(("C0", "C1"), probabilities.items()):
    observed, predicted = calibration_curve(y_test, probability, n_bins=len(bins) - 1)
    curves.plot(predicted, observed, marker="o", color=color,
                label=f"{name}: Brier {brier_score_loss(y_test, probability):.3f}, "
                      f"log-loss {log_loss(y_test, probability):.3f}")
    counts.hist(probability, bins=bins, histtype="step", linewidth=1.5, color=color)
curves.set(ylabel="observed frequency of class 1", xlim=(0, 1), ylim=(0, 1),
           title=f"Reliability on {len(y_test)} test points")
curves.legend(loc="upper left", fontsize="small")
counts.set(xlabel="predicted probability of class 1", ylabel="test points")
plt.show()
