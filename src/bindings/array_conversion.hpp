// Copies between NumPy arrays and the engine's Armadillo containers, in both directions.
#pragma once

#include <pybind11/numpy.h>

#include <armadillo>

#include <cstdint>
#include <string>

namespace korvane::bindings {

namespace py = pybind11;

// A 2-D argument as an N x C matrix; `name` prefixes the std::runtime_error raised when the
// argument cannot be cast to float64 or is not 2-D.
arma::mat MatrixFromArray(const py::array& argument, const std::string& name);

// A 1-D argument as a column; `name` prefixes the error as above.
arma::vec ColumnFromArray(const py::array& argument, const std::string& name);

// Fresh, writable NumPy copies that share no memory with the engine.
py::array_t<double> ArrayFromColumn(const arma::vec& column);
py::array_t<double, py::array::f_style> ArrayFromMatrix(const arma::mat& matrix);
py::array_t<std::int64_t> ArrayFromIndices(const arma::uvec& indices);

}  // namespace korvane::bindings
