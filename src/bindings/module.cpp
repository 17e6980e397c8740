// The Python extension module: the Likelihood enumeration and the Korvane estimator.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/korvane.hpp"

namespace py = pybind11;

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
           py::arg("fixed_noise") = false, py::arg("noise_std") = py::none());
}
