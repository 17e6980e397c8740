// The Python extension module: the Likelihood enumeration and the Korvane estimator.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/array_conversion.hpp"
#include "bindings/fit_result.hpp"
#include "engine/korvane.hpp"

namespace py = pybind11;

namespace {

// One fit from NumPy arrays. The interpreter lock stays held throughout: fits on any estimator
// run one at a time, and the engine's buffered progress lines go to the process's stdout.
py::dict RunInference(korvane::Korvane& estimator, const py::array& basis,
                      const py::array& targets) {
  using namespace korvane::bindings;
  const ArrayColumns basis_columns(basis, "basis");
  const arma::vec target_column = ColumnFromArray(targets, "targets");
  // Python's signal handlers run once per iteration, so Ctrl-C ends a long fit promptly.
  return RunFit(estimator, [&] { estimator.Inference(basis_columns.source(), target_column); });
}

}  // namespace

PYBIND11_MODULE(_korvane_bindings, m) {
  m.doc() = "Core bindings of the Korvane relevance vector machine engine.";

  py::enum_<korvane::Likelihood>(m, "Likelihood")
      .value("Gaussian", korvane::Gaussian)
      .value("Bernoulli", korvane::Bernoulli)
      .export_values();

  py::class_<korvane::Korvane>(m, "Korvane")
      .def(py::init<korvane::Likelihood, int, bool, bool, bool, bool, bool,
                    std::optional<double>>(),
           py::arg("likelihood") = korvane::Gaussian, py::arg("iterations") = 1000,
           py::arg("use_bias") = false, py::arg("verbose") = false,
           py::arg("prioritize_addition") = false, py::arg("prioritize_deletion") = true,
           py::arg("fixed_noise") = false, py::arg("noise_std") = py::none())
      // Positional only: without argument names the binding refuses keywords.
      .def("inference", &RunInference);
}
