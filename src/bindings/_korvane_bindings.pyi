"""Core bindings of the Korvane relevance vector machine engine."""

from typing import Any, ClassVar, SupportsFloat, SupportsIndex, SupportsInt, TypedDict

import numpy as np
import numpy.typing as npt

class Likelihood:
    """Observation model of a fit: real targets with Gaussian noise, or 0/1 labels."""

    Gaussian: ClassVar[Likelihood]
    Bernoulli: ClassVar[Likelihood]
    __members__: ClassVar[dict[str, Likelihood]]
    def __init__(self, value: SupportsInt | SupportsIndex) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...

Gaussian: Likelihood
Bernoulli: Likelihood

class _InferenceResult(TypedDict):
    """The outcome of one fit; M is the number of kept columns."""

    mean: npt.NDArray[np.float64]  # (M,) posterior mean weights, in the caller's column units
    covariance: npt.NDArray[np.float64]  # (M, M) posterior covariance, Fortran order
    relevant_idx: npt.NDArray[np.int64]  # (M,) kept columns, ascending; C is the bias column
    alpha: npt.NDArray[np.float64]  # (M,) internal prior precisions / squared column norms
    beta: float  # noise precision; NaN for Bernoulli
    n_iter: int  # iterations run; the limit plus one when it was reached
    status: int  # 0 converged, 1 iteration limit reached
    log_marginal_likelihood_trace: npt.NDArray[np.float64]  # one entry per iteration

class Korvane:
    """A relevance vector machine estimator with its settings.

    A few of the fit's constants are in absolute units of the targets: without ``noise_std``
    the starting noise standard deviation is a tenth of the targets' sample standard
    deviation, floored at 1e-6; a function counts as relevant only when its q^2 - s exceeds
    1e-12, in inverse squared target units; the noise precision is capped at 1e6 divided by the
    targets' sample variance; with ``use_bias`` the bias keeps a prior precision of machine
    epsilon on its unit-norm column. A fit therefore depends on the units of the targets:
    targets whose spread is far from 1 may keep fewer functions, or none. Standardise the
    targets (less their mean, over their standard deviation) before ``inference`` and map the
    results back, as the ``korvane`` estimators do.
    """

    def __init__(
        self,
        likelihood: Likelihood = ...,
        iterations: SupportsInt | SupportsIndex = 1000,
        use_bias: bool = False,
        verbose: bool = False,
        prioritize_addition: bool = False,
        prioritize_deletion: bool = True,
        fixed_noise: bool = False,
        noise_std: SupportsFloat | SupportsIndex | None = None,
    ) -> None: ...
    def inference(
        self, basis: npt.NDArray[Any], targets: npt.NDArray[Any], /
    ) -> _InferenceResult:
        """Fit the basis columns (N x C) to the targets (N,); arguments are positional only."""
