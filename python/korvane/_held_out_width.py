"""The classifier's kernel width by held-out log-loss: stratified folds of the width search's
rows, and the log-likelihood of each fold's rows under the fit on the other folds."""

from typing import Callable, List, Optional, Tuple

import numpy as np
from sklearn.model_selection import StratifiedKFold

# Folds of the search's rows; each width tried costs this many fits on the other folds' rows.
FOLDS = 3


def stratified_folds(y, random_state) -> Optional[List[Tuple[np.ndarray, np.ndarray]]]:
    """(training rows, held-out rows) of each of up to ``FOLDS`` stratified folds of the labels
    ``y``, drawn by ``random_state``; fewer folds where a class has fewer rows, so that every
    fold's training rows hold every class. None where a class has a single row."""
    n_folds = min(FOLDS, int(np.unique(y, return_counts=True)[1].min()))
    if n_folds < 2:
        return None
    splitter = StratifiedKFold(n_folds, shuffle=True, random_state=random_state)
    return list(splitter.split(np.zeros((len(y), 1)), y))


def held_out_log_likelihood(make_classifier: Callable, X, y, sample_weight, folds) -> float:
    """The sum over the folds of the log-probability of the held-out rows' labels (each row
    counting its weight) under a classifier made by ``make_classifier()`` and fitted on the
    other folds' rows."""
    weights = np.ones(len(y)) if sample_weight is None else np.asarray(sample_weight)
    total = 0.0
    for training, held_out in folds:
        classifier = make_classifier().fit(
            X[training], y[training],
            sample_weight=None if sample_weight is None else weights[training])
        log_proba = classifier.predict_log_proba(X[held_out])
        label_columns = np.searchsorted(classifier.classes_, y[held_out])
        total += float(weights[held_out]
                       @ log_proba[np.arange(len(held_out)), label_columns])
    return total
