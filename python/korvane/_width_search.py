"""The kernel width whose fit scores highest, by its log marginal likelihood or its held-out
log-likelihood: a search in log gamma.

The evidence as a function of the width is not smooth: it jumps where the kept set changes and
has local optima, and on the narrow side it rises again where a fit keeps most of its
functions and its noise estimate collapses onto the data. The search therefore walks a coarse
grid (factors of two) outwards from a starting width while the score rises, never into
widths whose fit interpolates, and then refines around the best width found by finer steps
(halving the step twice, by default), never towards a grid width whose fit interpolated.
"""

from typing import Callable, NamedTuple, Optional

import numpy as np

# Steps of the walk, in log2 gamma: the coarse grid, then its refinements.
_COARSE_STEP = 1.0
# The walk's first step, in log2 gamma: always taken, to the width twice as wide as the start.
FIRST_STEP = _COARSE_STEP
FINE_REFINEMENTS = (0.5, 0.25)
# The walk gives up this many factors of two away from the start.
_FARTHEST = 12


class WidthSearch(NamedTuple):
    """The width chosen and every width tried, ascending, with its fit's score (NaN where the
    fit interpolated and was not admitted)."""

    gamma: float
    tried_gamma: np.ndarray
    tried_score: np.ndarray


def best_width(score_at: Callable[[float], Optional[float]], start: float,
               refinements=FINE_REFINEMENTS) -> WidthSearch:
    """The width that maximises ``score_at`` among those tried.

    Parameters
    ----------
    score_at : callable
        ``score_at(gamma)``: the score of the fit at that width (its log marginal likelihood,
        or its held-out log-likelihood), or None when that fit interpolates (it is then neither
        chosen nor walked past).
    start : float
        The first width tried, and the choice when no width's fit is admitted.
    refinements : sequence of float
        The steps, in log2 gamma, by which the best grid width is refined in turn.

    Returns
    -------
    WidthSearch
        A width replaces the best found so far only with a strictly higher score. While no
        width tried is admitted, the walk goes on to wider widths.
    """
    scores = {}

    def tried(exponent):
        if exponent not in scores:
            scores[exponent] = score_at(start * 2.0**exponent)
        return scores[exponent]

    def better(exponent, than):
        """Whether the fit at ``exponent`` is admitted and scores strictly higher than the
        one at ``than`` (or that one was not admitted)."""
        value = tried(exponent)
        return value is not None and (scores[than] is None or value > scores[than])

    def towards_interpolation(neighbour, best):
        """Whether a grid width whose fit interpolated lies beyond ``neighbour`` within one
        coarse step of ``best``: the evidence rises as a fit nears interpolation."""
        side = np.sign(neighbour - best)
        return any(value is None and np.sign(exponent - best) == side
                   and abs(exponent - best) <= _COARSE_STEP
                   for exponent, value in scores.items())

    best = 0.0
    tried(best)
    for direction in (-1.0, 1.0):
        # Narrower widths cost more (their fits keep more functions); they are walked only when
        # no wider width did better than the start, and a fit that interpolates at the start
        # leaves only wider widths to walk.
        if direction > 0 and (best != 0.0 or scores[best] is None):
            break
        exponent = direction * _COARSE_STEP
        while abs(exponent) <= _FARTHEST:
            if better(exponent, best):
                best = exponent
            elif scores[best] is not None:
                break  # the score stopped rising (a flat stretch ends the walk too)
            exponent += direction * _COARSE_STEP
    if scores[best] is not None:
        for step in refinements:
            # The wider neighbour first: of two that gain the same, the wider is taken.
            for neighbour in (best - step, best + step):
                if not towards_interpolation(neighbour, best) and better(neighbour, best):
                    best = neighbour
                    break
    exponents = np.array(sorted(scores))
    values = np.array([np.nan if scores[e] is None else scores[e] for e in exponents])
    return WidthSearch(float(start * 2.0**best), start * 2.0**exponents, values)


def best_grid_neighbour(search: WidthSearch) -> Optional[float]:
    """Of the widths a factor of two either side of the one ``search`` chose, the one tried and
    admitted with the higher score (the wider of equal ones); None when neither was."""
    # The wider first: max keeps the first of equal scores.
    neighbours = [(score, gamma) for factor in (0.5, 2.0)
                  for gamma, score in zip(search.tried_gamma, search.tried_score)
                  if np.isclose(gamma, search.gamma * factor, rtol=1e-9) and np.isfinite(score)]
    return max(neighbours, key=lambda neighbour: neighbour[0])[1] if neighbours else None
