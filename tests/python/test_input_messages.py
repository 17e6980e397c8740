"""Inputs the engine cannot fit are refused in the caller's terms, by the public module and by
the package's private entry alike; the refusals the public module has always given keep their
words."""

import numpy as np
import pytest

import _korvane_bindings as kb
from korvane import _engine

RNG = np.random.default_rng(5)
BASIS = RNG.normal(size=(10, 3))
TARGETS = RNG.normal(size=10)


def public(basis, targets, **settings):
    return kb.Korvane(**settings).inference(basis, targets)


def private(basis, targets, **settings):
    return _engine.inference(kb.Korvane(**settings), basis, targets)


@pytest.mark.parametrize("entry", [public, private])
@pytest.mark.parametrize("likelihood", [kb.Gaussian, kb.Bernoulli])
@pytest.mark.parametrize(
    "basis, targets, settings, message",
    [
        (np.zeros((0, 3)), np.zeros(0), {}, "^basis must have at least one row$"),
        (np.zeros((0, 3)), np.zeros(0), {"use_bias": True}, "^basis must have at least one row$"),
        (np.zeros((10, 0)), TARGETS, {},
         "^basis must have at least one column when use_bias is not set$"),
        (np.full((4, 2), 1e308) * np.array([1.0, 1e-300]), np.array([1.0, 0.0, 1.0, 0.0]), {},
         "^basis column 0 has a Euclidean norm that is not a finite double"),
    ],
    ids=["no rows", "no rows, bias", "no columns", "overflowing column norm"])
def test_unusable_bases_are_refused_in_the_callers_terms(entry, likelihood, basis, targets,
                                                         settings, message):
    with pytest.raises(ValueError, match=message):
        entry(basis, np.clip(targets, 0, 1) if likelihood == kb.Bernoulli else targets,
              likelihood=likelihood, **settings)


def test_only_bias_column_fits():
    """No caller column but a bias is a model of the mean, not a refusal."""
    result = public(np.zeros((10, 0)), TARGETS, use_bias=True)
    np.testing.assert_array_equal(result["relevant_idx"], [0])
    np.testing.assert_allclose(result["mean"], [TARGETS.mean()], rtol=1e-2)


@pytest.mark.parametrize("likelihood", [kb.Gaussian, kb.Bernoulli])
def test_private_entry_names_the_lengths_of_mismatched_targets(likelihood):
    with pytest.raises(ValueError, match="^targets has 7 entries but basis has 10 rows$"):
        private(BASIS, np.clip(TARGETS, 0, 1)[:7], likelihood=likelihood)


@pytest.mark.parametrize("fault", ["none", "basis", "targets"])
@pytest.mark.parametrize("likelihood", [kb.Gaussian, kb.Bernoulli])
def test_public_module_keeps_its_words_for_mismatched_targets(likelihood, fault):
    # The length is refused first, whatever else is wrong with the values.
    basis, targets = BASIS.copy(), np.clip(TARGETS, 0, 1)[:7]
    if fault == "basis":
        basis[2, 1] = np.nan
    elif fault == "targets":
        targets[0] = np.inf
    with pytest.raises(RuntimeError, match="^matrix multiplication: incompatible matrix "
                                           "dimensions: 4x10 and 7x1$"):
        public(basis, targets, likelihood=likelihood, use_bias=True)


def test_a_value_that_is_not_finite_keeps_its_words():
    basis = BASIS.copy()
    basis[2, 1] = np.inf
    for entry in (public, private):
        with pytest.raises(ValueError, match="^basis must contain only finite values$"):
            entry(basis, TARGETS)
