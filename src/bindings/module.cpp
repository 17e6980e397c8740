// The Python extension module: the Likelihood enumeration and the Korvane estimator.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/array_conversion.hpp"
#include "bindings/fit_result.hpp"
#include "engine/korvane.hpp"

namespace py = pybind11;

namespace {

// numpydoc docstrings: the documentation's API reference renders them, and the tests run their
// examples.
constexpr const char* kLikelihoodDoc = R"doc(Observation model of a fit: real targets with Gaussian noise, or binary targets.

Passed to :class:`Korvane` as ``likelihood``; the members are also the module's
``Gaussian`` and ``Bernoulli``.

Attributes
----------
Gaussian : Likelihood
    Real targets with Gaussian noise, whose precision the fit estimates unless it is fixed.
Bernoulli : Likelihood
    Targets in [0, 1], usually the labels 0 and 1, through the logistic function; the
    weights get a Laplace approximation at the posterior mode.

See Also
--------
Korvane : The estimator that takes a likelihood.

Examples
--------
>>> from korvane import Likelihood
>>> Likelihood.Bernoulli
<Likelihood.Bernoulli: 1>
>>> Likelihood.Gaussian.name, int(Likelihood.Gaussian)
('Gaussian', 0))doc";

// Raw string literal, so the quotes, brackets and line breaks of the docstring need no escapes;
// the custom delimiter lets it contain a closing bracket followed by a quote. The defaults listed
// under Parameters are written by hand and repeat the py::arg defaults of the class binding below,
// so a changed default has to be changed in both places. In the example, 100 samples give a square
// kernel of 100 columns with indices 0 to 99, so the appended bias column gets index 100, the last
// value printed.
constexpr const char* kKorvaneDoc = R"doc(A relevance vector machine over a basis of your own.

The engine that :class:`RelevanceVectorRegressor` and :class:`RelevanceVectorClassifier`
fit through. :meth:`inference` fits targets over the columns of a basis matrix, each column
a candidate function with a zero-mean Gaussian prior on its weight, and keeps the few
columns whose prior precisions the marginal likelihood leaves finite. The settings stay
with the object, which fits any number of bases, one at a time.

Parameters
----------
likelihood : Likelihood, default=Likelihood.Gaussian
    Observation model: ``Likelihood.Gaussian`` for real targets, ``Likelihood.Bernoulli``
    for targets in [0, 1].
iterations : int, default=1000
    Largest number of iterations of a fit; each adds, deletes or re-estimates one function.
use_bias : bool, default=False
    Append a column of ones to the basis, which stays in the model.
verbose : bool, default=False
    Print the fit's progress lines on standard output.
prioritize_addition : bool, default=False
    Prefer adding a function to any other action whenever an addition that gains is proposed.
prioritize_deletion : bool, default=True
    Prefer deleting a function to re-estimating one whenever a deletion that gains is proposed.
fixed_noise : bool, default=False
    Keep the Gaussian noise at ``noise_std`` instead of re-estimating it; needs
    ``noise_std``.
noise_std : float, default=None
    Gaussian noise standard deviation, in target units: its starting value, or its fixed
    value with ``fixed_noise``. None starts from a tenth of the targets' sample standard
    deviation, floored at 1e-6.

See Also
--------
RelevanceVectorRegressor : The regressor, which builds a kernel basis and fits through this
    engine.
RelevanceVectorClassifier : The classifier, one binary fit per one-vs-rest problem.

Notes
-----
A few of the fit's constants are in absolute units of the targets: the floor of the starting
noise above; a function counts as relevant only when its q^2 - s exceeds 1e-12, in inverse
squared target units; the noise precision is capped at 1e6 divided by the targets' sample
variance; with ``use_bias`` the bias keeps a prior precision of machine epsilon on its
unit-norm column. A fit therefore depends on the units of the targets: targets whose spread
is far from 1 may keep fewer functions, or none. Standardise the targets (less their mean,
over their standard deviation) before :meth:`inference` and map the results back, as the
estimators do.

Examples
--------
>>> import numpy as np
>>> from sklearn.metrics.pairwise import rbf_kernel
>>> from korvane import Korvane, Likelihood
>>> from korvane.datasets import make_sinc_regression
>>> X, y = make_sinc_regression(100, noise=0.1, random_state=0)
>>> basis = rbf_kernel(X, gamma=0.125)
>>> fit = Korvane(likelihood=Likelihood.Gaussian, use_bias=True).inference(basis, y)
>>> fit["status"], fit["relevant_idx"].shape == fit["mean"].shape
(0, True)
>>> int(fit["relevant_idx"][-1])  # the bias column comes last
100)doc";

// The keys described here are the ones RunFit writes into its dictionary, and the sorted(fit)
// example spells them out, so a key added or renamed there must change both. The fourth power for
// alpha comes from two steps: with a column norm of 2 and a prior precision of 12 on the unit-norm
// column, the fit reports 12 / 4 = 3; the weight in the caller's units is half as large, so its
// precision is 12 * 4 = 48, which is 3 * 2^4. With a limit of 1000 reached, n_iter is 1001 and the
// trace has 1000 entries.
constexpr const char* kInferenceDoc = R"doc(Fit the targets over the columns of a basis.

Both arguments are positional only. Inside the fit each column is divided by its Euclidean
norm; the results are in the caller's column units, except ``"alpha"``. The interpreter lock
is held throughout: fits from several threads run one at a time. A failed or interrupted fit
leaves the estimator usable for the next one.

Parameters
----------
basis : ndarray of shape (n_samples, n_columns)
    The candidate functions evaluated at the training inputs, one per column. Read in place
    when it holds native float64 values in Fortran order, copied to that order otherwise.
targets : ndarray of shape (n_samples,)
    Real targets for ``Likelihood.Gaussian``; values in [0, 1], usually the labels 0 and 1,
    for ``Likelihood.Bernoulli``.

Returns
-------
fit : dict
    The posterior of the kept columns, with these keys (M columns kept, the bias column
    among them with ``use_bias``):

    - ``"mean"``: ndarray of shape (M,), the posterior mean weights (for
      ``Likelihood.Bernoulli``, the posterior mode).
    - ``"covariance"``: ndarray of shape (M, M), their posterior covariance.
    - ``"relevant_idx"``: int64 ndarray of shape (M,), the kept columns, ascending; index
      n_columns is the bias column.
    - ``"alpha"``: ndarray of shape (M,), each kept weight's prior precision on its
      unit-norm column, divided by the column's squared norm: the precision in the caller's
      units is ``alpha * norm**4``.
    - ``"beta"``: float, the noise precision; NaN for ``Likelihood.Bernoulli``.
    - ``"n_iter"``: int, the iterations run; the limit plus one when it was reached.
    - ``"status"``: int, 0 when the fit converged, 1 when it reached the iteration limit.
    - ``"log_marginal_likelihood_trace"``: ndarray of shape (n_iter,), or (n_iter - 1,) when
      the fit reached the limit, the log marginal likelihood after each iteration.

Raises
------
TypeError
    When an argument is not a NumPy array, or is given by keyword.
RuntimeError
    When an argument cannot be cast to float64 or has the wrong number of dimensions, when
    the targets' length is not the basis's row count, or when the fit's numbers break down
    (instead of returning non-finite results).
ValueError
    For NaN or infinite values, binary targets outside [0, 1], a ``noise_std`` that is not
    positive, or ``fixed_noise`` without ``noise_std``.
KeyboardInterrupt
    On Ctrl-C, which ends a running fit within a fraction of a second.

Examples
--------
>>> import numpy as np
>>> from korvane import Korvane, Likelihood
>>> X = np.linspace(-3, 3, 40)[:, None]
>>> basis = np.exp(-((X - X.T) ** 2))
>>> labels = (X[:, 0] > 0).astype(float)
>>> fit = Korvane(likelihood=Likelihood.Bernoulli, use_bias=True).inference(basis, labels)
>>> sorted(fit)
['alpha', 'beta', 'covariance', 'log_marginal_likelihood_trace', 'mean', 'n_iter', 'relevant_idx', 'status']
>>> fit["beta"], len(fit["log_marginal_likelihood_trace"]) == fit["n_iter"]
(nan, True))doc";

// One fit from NumPy arrays. The interpreter lock stays held throughout: fits on any estimator
// run one at a time, and the engine's buffered progress lines go to the process's stdout.
py::dict RunInference(korvane::Korvane& estimator, const py::array& basis,
                      const py::array& targets) {
  using namespace korvane::bindings;
  // Every layout of the same values gives the same fit: a C-ordered basis is copied to columns.
  const ArrayColumns basis_columns(basis, "basis", RowMajorBasis::CopyToColumns);
  // Copied into a vector of its own, so a targets array of any stride or numeric type works, while
  // one of shape (n, 1) raises RuntimeError. Both conversions finish before RunFit touches the
  // estimator. Their lengths are not compared here, unlike in the private module, whose own check
  // raises ValueError. The lambda may capture these locals by reference because RunFit calls it
  // before returning. Keep RunFit's default of a held lock: the fit writes its results into the
  // caller's estimator, not a copy, and RunFit reads them back afterwards, so a second thread
  // using the same object could otherwise overwrite them.
  const arma::vec target_column = ColumnFromArray(targets, "targets");
  // Python's signal handlers run once per iteration, so Ctrl-C ends a long fit promptly.
  return RunFit(estimator, [&] { estimator.Inference(basis_columns.source(), target_column); });
}

}  // namespace

// The name in the macro must equal the name Python imports, since it forms the extension's init
// function; the private engine module also imports _korvane_bindings by this name to have the
// Korvane type registered before it takes an estimator. The order of the body matters: pybind11
// converts a default argument to a Python object when the function is defined, so Likelihood has
// to be registered before the constructor below uses Gaussian as a default, or the import itself
// fails. A default of a newly bound type needs the same care.
PYBIND11_MODULE(_korvane_bindings, m) {
  m.doc() = "Core bindings of the Korvane relevance vector machine engine.";

  // pybind11 appends the list of members to this text, after its last section.
  py::enum_<korvane::Likelihood>(m, "Likelihood", kLikelihoodDoc)
      .value("Gaussian", korvane::Gaussian)
      .value("Bernoulli", korvane::Bernoulli)
      .export_values();

  // The types in py::init follow the C++ constructor's parameter order, and the py::arg names are
  // matched to them by position alone. Five of them in a row are bool, so swapping two names would
  // still compile and silently switch the settings' meanings. The std::optional parameter relies
  // on pybind11/stl.h, which turns None into an empty optional and 0.5 into one holding 0.5. No
  // member is bound as an attribute, so Python sees a fit's results only in the dictionary that
  // inference returns. The class is not declared module-local, which lets the private module
  // accept the same objects.
  py::class_<korvane::Korvane>(m, "Korvane", kKorvaneDoc)
      .def(py::init<korvane::Likelihood, int, bool, bool, bool, bool, bool,
                    std::optional<double>>(),
           py::arg("likelihood") = korvane::Gaussian, py::arg("iterations") = 1000,
           py::arg("use_bias") = false, py::arg("verbose") = false,
           py::arg("prioritize_addition") = false, py::arg("prioritize_deletion") = true,
           py::arg("fixed_noise") = false, py::arg("noise_std") = py::none())
      // Positional only: the arguments are named for the signature, and keywords are refused.
      .def("inference", &RunInference, py::arg("basis"), py::arg("targets"), py::pos_only(),
           kInferenceDoc);
}
