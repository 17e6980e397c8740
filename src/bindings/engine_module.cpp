// korvane._engine: the package's private entry into the engine. It fits a basis given as a NumPy
// array (read in place, as Korvane.inference reads it), as a SciPy sparse matrix (its compressed
// arrays read in place) or through a Python column source, such as one whose columns live on a
// Dask cluster, and it takes the settings that the public constructor does not have.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "bindings/array_conversion.hpp"
#include "bindings/compensated_addition.hpp"
#include "bindings/fit_result.hpp"
#include "bindings/python_column_source.hpp"
#include "bindings/sparse_columns.hpp"
#include "engine/korvane.hpp"
#include "laplace/newton_mode.hpp"

namespace py = pybind11;

// OpenBLAS's thread controls, which every build of it (pthreads, OpenMP or serial) exports; the
// engine is linked with it directly.
extern "C" {
int openblas_get_num_threads(void);
void openblas_set_num_threads(int num_threads);
}

namespace {

double NonNegative(double value, const char* name) {
  if (!(value >= 0) || std::isinf(value))
    throw std::invalid_argument(std::string(name) + " must be a finite number >= 0");
  return value;
}

korvane::ModeSearch ModeSearchNamed(const std::string& name) {
  if (name == "lbfgs") return korvane::ModeSearch::QuasiNewton;
  if (name == "newton") return korvane::ModeSearch::Newton;
  throw std::invalid_argument("mode_search must be 'lbfgs' or 'newton' (got '" + name + "')");
}

// Progress lines go to Python's sys.stdout, where a notebook or contextlib.redirect_stdout sees
// them. The fit may run without the interpreter lock, so each piece takes it.
void WriteToPythonOutput(const std::string& text) {
  py::gil_scoped_acquire lock;
  try {
    const py::object output = py::module_::import("sys").attr("stdout");
    if (!output.is_none()) output.attr("write")(text);
  } catch (const py::error_already_set& error) {
    throw std::runtime_error(std::string("writing a progress line to sys.stdout failed: ") +
                             error.what());
  }
}

// Refuses targets whose length is not the basis's row count, in the caller's terms.
void CheckTargetLength(const korvane::ColumnSource& columns, const arma::vec& targets) {
  if (targets.n_elem != columns.n_rows())
    throw std::invalid_argument("targets has " + std::to_string(targets.n_elem) +
                                " entries but basis has " + std::to_string(columns.n_rows()) +
                                " rows");
}

py::dict Fit(korvane::Korvane& fitter, const py::object& basis, const py::array& targets) {
  using namespace korvane::bindings;
  const arma::vec target_column = ColumnFromArray(targets, "targets");
  // An array or a sparse matrix is read in place without Python, so the fit runs without the
  // interpreter lock and fits in other threads run meanwhile.
  if (py::isinstance<py::array>(basis)) {
    // The estimators' bases are large: a C-ordered one is read through its rows, not copied.
    const ArrayColumns columns(basis, "basis", RowMajorBasis::ReadInPlace);
    CheckTargetLength(columns.source(), target_column);
    return RunFit(fitter, [&] { fitter.Inference(columns.source(), target_column); },
                  InterpreterLock::Released);
  }
  if (IsSparseMatrix(basis)) {
    const SparseMatrixColumns columns(basis, "basis");
    CheckTargetLength(columns.source(), target_column);
    return RunFit(fitter, [&] { fitter.Inference(columns.source(), target_column); },
                  InterpreterLock::Released);
  }
  // A column source's methods run Python; one that waits on a cluster releases the lock while
  // it waits.
  const PythonColumnSource columns(basis);
  CheckTargetLength(columns, target_column);
  return RunFit(fitter, [&] { fitter.Inference(columns, target_column); });
}

py::dict RunPrivateInference(const korvane::Korvane& estimator, const py::object& basis,
                             const py::array& targets, double tol, double addition_threshold,
                             bool bar_losing_actions, const std::string& mode_search,
                             const py::object& sample_weight, const py::object& condensed_rows,
                             const py::object& warm_start, long long most_kept) {
  using namespace korvane::bindings;
  // The fit runs on a copy of the estimator: these settings stay with this one fit, and fits in
  // threads that share an estimator never write to the same object.
  korvane::Korvane fitter = estimator;
  fitter.tolerance = NonNegative(tol, "tol");
  fitter.addition_threshold = NonNegative(addition_threshold, "addition_threshold");
  fitter.bar_losing_actions = bar_losing_actions;
  if (most_kept < 0)
    throw std::invalid_argument("most_kept must not be negative (got " +
                                std::to_string(most_kept) + ")");
  fitter.most_kept = static_cast<arma::uword>(most_kept);
  fitter.mode_search = ModeSearchNamed(mode_search);
  if (!sample_weight.is_none())
    fitter.sample_weights = ColumnFromArray(sample_weight.cast<py::array>(), "sample_weight");
  if (!condensed_rows.is_none()) {
    const auto rows = condensed_rows.cast<py::dict>();
    fitter.condensed_rows = korvane::Korvane::CondensedRows{
        rows["observation_count"].cast<double>(), rows["target_variance"].cast<double>(),
        rows["residual_offset"].cast<double>()};
  }
  if (!warm_start.is_none()) {
    const auto model = warm_start.cast<py::dict>();
    const arma::vec used = ColumnFromArray(model["relevant_idx"].cast<py::array>(), "relevant_idx");
    fitter.warm_start = korvane::Korvane::WarmStart{
        arma::conv_to<arma::uvec>::from(used),
        ColumnFromArray(model["alpha"].cast<py::array>(), "alpha"), model["beta"].cast<double>()};
  }
  fitter.progress_sink = WriteToPythonOutput;
  py::dict result = Fit(fitter, basis, targets);
  result["column_scales"] = ArrayFromColumn(fitter.relevant_scales);
  return result;
}

// The engine's Newton search for the mode of a logistic model whose curvature the caller
// holds between its own passes, and the upper Cholesky factor of the posterior precision there.
py::tuple RunPosteriorMode(const py::array& design, const py::array& labels,
                           const py::array& alpha, const py::array& start,
                           const py::object& sample_weight) {
  using namespace korvane::bindings;
  const auto columns =
      py::array_t<double, py::array::f_style | py::array::forcecast>::ensure(design);
  if (!columns || columns.ndim() != 2)
    throw std::invalid_argument("design must be a 2D array of float64 numbers");
  const auto n_rows = static_cast<arma::uword>(columns.shape(0));
  const auto n_cols = static_cast<arma::uword>(columns.shape(1));
  // Read in place: the search never writes to its design.
  const arma::mat phi(const_cast<double*>(columns.data()), n_rows, n_cols, false, true);
  const arma::vec targets = ColumnFromArray(labels, "labels");
  const arma::vec precisions = ColumnFromArray(alpha, "alpha");
  const arma::vec from = ColumnFromArray(start, "start");
  const arma::vec weights = sample_weight.is_none()
                                ? arma::vec()
                                : ColumnFromArray(sample_weight.cast<py::array>(), "sample_weight");
  if (targets.n_elem != n_rows || (!weights.is_empty() && weights.n_elem != n_rows))
    throw std::invalid_argument("labels and sample_weight need one entry per row of design");
  if (precisions.n_elem != n_cols || from.n_elem != n_cols)
    throw std::invalid_argument("alpha and start need one entry per column of design");
  korvane::LaplaceModeResult found;
  {
    py::gil_scoped_release unlocked;
    found = korvane::NewtonPosteriorMode(phi, targets, from, precisions, {}, weights);
  }
  return py::make_tuple(ArrayFromColumn(found.mu), ArrayFromMatrix(found.U));
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The korvane package's private entry into the Korvane engine.";
  // Korvane objects come from the public module; importing it registers their type here too.
  py::module_::import("_korvane_bindings");
  m.def("inference", &RunPrivateInference, py::arg("estimator"), py::arg("basis"),
        py::arg("targets"), py::kw_only(), py::arg("tol") = 0.0,
        py::arg("addition_threshold") = 0.0, py::arg("bar_losing_actions") = false,
        py::arg("mode_search") = "lbfgs", py::arg("sample_weight") = py::none(),
        py::arg("condensed_rows") = py::none(), py::arg("warm_start") = py::none(),
        py::arg("most_kept") = 0,
        "Fits `targets` with `estimator` (a _korvane_bindings.Korvane, whose settings are "
        "copied) over `basis`: a NumPy array of the raw columns, a SciPy sparse matrix of them "
        "(CSC and CSR read in place, other formats converted once), or an object answering the "
        "column-source calls about them. The fit also stops when the best action is a "
        "re-estimation gaining at most `tol` nats, and, with status 2, after an iteration that "
        "leaves more than `most_kept` functions (the bias aside) in the model (0: no limit); a "
        "candidate enters only when its gain exceeds `addition_threshold` nats; with "
        "`bar_losing_actions`, a function whose addition or deletion lowered a binary fit's "
        "evidence is not proposed for that action again. A binary fit finds each posterior mode "
        "by `mode_search`: 'lbfgs', as Korvane.inference does, or 'newton', damped Newton "
        "steps that reach the same mode to the same gradient norm in far fewer passes over the "
        "kept columns. `sample_weight` (one finite weight >= 0 per row, not all zero) makes "
        "row n count that many times: a real target's noise precision is multiplied by it, a "
        "binary target's log-likelihood likewise. "
        "`condensed_rows` (a dict of 'observation_count', 'target_variance' and "
        "'residual_offset') makes a Gaussian fit one of rows condensed to the products of their "
        "columns: `basis` is any R with R'R = Phi'W Phi and `targets` a z with R'z = Phi'W t, "
        "the intercept column, when use_bias is set, last among the columns (see "
        "Korvane::CondensedRows). `warm_start` (a dict of 'relevant_idx', 'alpha', the prior "
        "precisions of the weights on those columns as given, and 'beta') starts a Gaussian fit "
        "from that model. Over an array "
        "or a sparse matrix the fit runs without the interpreter lock, so that fits in other "
        "threads run meanwhile. Verbose progress lines are written to sys.stdout. Returns the "
        "dictionary of Korvane.inference with one more entry, 'column_scales': the norms by "
        "which the fit divided the columns of 'relevant_idx' (1 for an all-zero column, sqrt(N) "
        "for the bias; with weights, the norms of the columns' rows times sqrt(w)).");
  m.def("posterior_mode", &RunPosteriorMode, py::arg("design"), py::arg("labels"),
        py::arg("alpha"), py::arg("start"), py::kw_only(),
        py::arg("sample_weight") = py::none(),
        "The posterior mode of a logistic model of the 0/1 `labels` over the columns of "
        "`design`, with a zero-mean Gaussian prior of precisions `alpha` on their weights, found "
        "by the engine's damped Newton steps from `start` until the gradient norm is below 1e-6; "
        "row n's log-likelihood counts `sample_weight[n]` times. Returns the mode and U, the "
        "upper Cholesky factor of the posterior precision there (U'U = design' B design + "
        "diag(alpha), B the rows' weighted logistic curvatures). Runs without the interpreter "
        "lock. Raises RuntimeError when that precision cannot be factorised.");
  m.def("blas_threads", &openblas_get_num_threads,
        "The threads the engine's BLAS may use. Unlike a thread limit set through threadpoolctl, "
        "which only the first Python thread to set one may change, this is the library's own "
        "setting, read and set from any thread.");
  m.def("set_blas_threads", &openblas_set_num_threads, py::arg("threads"),
        "Lets the engine's BLAS use that many threads from its next product on.");
  m.def("add_upper_with_errors", &korvane::bindings::AddUpperWithErrors, py::arg("high"),
        py::arg("low"), py::arg("addend"), py::arg("addend_low") = py::none(),
        "Adds `addend` (and its rounding errors `addend_low`, when given) to the sum held as "
        "`high` + `low`, on and above the diagonal, in place: `high` becomes the rounded sum "
        "of `high` and `addend`, and `low` gains that addition's rounding error (two-sum) and "
        "`addend_low`. Every argument is a square, Fortran-ordered float64 array of one size; "
        "the lower triangles of `high` and `low` are left as they are. Runs without the "
        "interpreter lock.");
}
