// korvane._engine: the package's private entry into the engine. It fits a basis given as a NumPy
// array (read in place, as Korvane.inference reads it) or through a Python column source, such
// as one whose columns live on a Dask cluster, and it takes the settings that the public
// constructor does not have.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/array_conversion.hpp"
#include "bindings/fit_result.hpp"
#include "bindings/python_column_source.hpp"
#include "engine/korvane.hpp"

namespace py = pybind11;

namespace {

double NonNegative(double value, const char* name) {
  if (!(value >= 0) || std::isinf(value))
    throw std::invalid_argument(std::string(name) + " must be a finite number >= 0");
  return value;
}

// The interpreter lock stays held throughout, as in Korvane.inference: a column source's
// methods run Python, and a source that waits on a cluster releases the lock while it waits.
py::dict RunPrivateInference(korvane::Korvane& estimator, const py::object& basis,
                             const py::array& targets, double tol, double addition_threshold,
                             bool bar_losing_actions) {
  using namespace korvane::bindings;
  estimator.tolerance = NonNegative(tol, "tol");
  estimator.addition_threshold = NonNegative(addition_threshold, "addition_threshold");
  estimator.bar_losing_actions = bar_losing_actions;
  std::unique_ptr<ArrayColumns> array_columns;
  std::unique_ptr<PythonColumnSource> python_columns;
  if (py::isinstance<py::array>(basis))
    array_columns = std::make_unique<ArrayColumns>(basis, "basis");
  else
    python_columns = std::make_unique<PythonColumnSource>(basis);
  const korvane::ColumnSource& columns =
      array_columns ? array_columns->source()
                    : static_cast<const korvane::ColumnSource&>(*python_columns);
  const arma::vec target_column = ColumnFromArray(targets, "targets");
  return RunFit(estimator, [&] { estimator.Inference(columns, target_column); });
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The korvane package's private entry into the Korvane engine.";
  // Korvane objects come from the public module; importing it registers their type here too.
  py::module_::import("_korvane_bindings");
  m.def("inference", &RunPrivateInference, py::arg("estimator"), py::arg("basis"),
        py::arg("targets"), py::kw_only(), py::arg("tol") = 0.0,
        py::arg("addition_threshold") = 0.0, py::arg("bar_losing_actions") = false,
        "Fits `targets` with `estimator` (a _korvane_bindings.Korvane) over `basis`: a NumPy "
        "array of the raw columns, or an object answering the column-source calls about them. "
        "The fit also stops when the best action is a re-estimation gaining at most `tol` nats; "
        "a candidate enters only when its gain exceeds `addition_threshold` nats; with "
        "`bar_losing_actions`, a function whose addition or deletion lowered a binary fit's "
        "evidence is not proposed for that action again. Returns the same dictionary as Korvane.inference.");
}
