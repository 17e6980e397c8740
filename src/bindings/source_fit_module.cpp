// korvane._distributed_fit: fits whose basis is reached through a Python column source, such as
// one whose columns live on a Dask cluster. Private to the korvane package.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/array_conversion.hpp"
#include "bindings/fit_result.hpp"
#include "bindings/python_column_source.hpp"
#include "engine/korvane.hpp"

namespace py = pybind11;

namespace {

// The interpreter lock stays held throughout, as in Korvane.inference: the source's methods run
// Python, and a source that waits on a cluster releases the lock while it waits.
py::dict RunSourceInference(korvane::Korvane& estimator, py::object source,
                            const py::array& targets) {
  using namespace korvane::bindings;
  const PythonColumnSource columns(std::move(source));
  const arma::vec target_column = ColumnFromArray(targets, "targets");
  return RunFit(estimator, [&] { estimator.Inference(columns, target_column); });
}

}  // namespace

PYBIND11_MODULE(_distributed_fit, m) {
  m.doc() = "Fits of the Korvane engine over a basis held by a Python column source.";
  // Korvane objects come from the public module; importing it registers their type here too.
  py::module_::import("_korvane_bindings");
  m.def("inference", &RunSourceInference, py::arg("estimator"), py::arg("source"),
        py::arg("targets"),
        "Fits `targets` with `estimator` (a _korvane_bindings.Korvane) over the raw columns of "
        "`source` and returns the same dictionary as Korvane.inference.");
}
