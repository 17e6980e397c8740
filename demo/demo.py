"""What the extension module offers."""

import _korvane_bindings as kb

import korvane

print(f"korvane {korvane.__version__}: {kb.__doc__}")
print("likelihoods:", ", ".join(f"{name}={int(value)}" for name, value in kb.Likelihood.__members__.items()))
print("estimator:", kb.Korvane.__init__.__doc__.strip().splitlines()[0])
