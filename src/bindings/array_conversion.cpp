// NumPy <-> Armadillo copies for the extension module. Inputs are first cast by NumPy to
// C-contiguous float64 (a copy only when they are not already), then copied once into
// column-major storage.
#include "bindings/array_conversion.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvane::bindings {

namespace {

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Base-class float64 array of the argument; NumPy copies only when the argument is not one already.
Float64Array CastToFloat64(const py::array& argument, const std::string& name) {
  Float64Array converted = Float64Array::ensure(argument);  // clears the Python error on failure
  if (!converted) {
    throw std::runtime_error(name + " must be convertible to float64");
  }
  return converted;
}

}  // namespace

arma::mat MatrixFromArray(const py::array& argument, const std::string& name) {
  const Float64Array array = CastToFloat64(argument, name);
  if (array.ndim() != 2) {
    throw std::runtime_error(name + " must be 2D");
  }
  const auto n_rows = static_cast<arma::uword>(array.shape(0));
  const auto n_cols = static_cast<arma::uword>(array.shape(1));
  // Row-major data read as its column-major transpose, then transposed by Armadillo's blocked
  // copy, which stays cache-friendly on both sides however large the matrix is.
  const arma::mat transposed(const_cast<double*>(array.data()), n_cols, n_rows, false, true);
  return transposed.t();
}

arma::vec ColumnFromArray(const py::array& argument, const std::string& name) {
  const Float64Array array = CastToFloat64(argument, name);
  if (array.ndim() != 1) {
    throw std::runtime_error(name + " must be 1D");
  }
  // A C-contiguous 1-D array is one block: its stride is 8 bytes whenever it has two or more
  // elements.
  arma::vec column(static_cast<arma::uword>(array.shape(0)));
  std::copy_n(array.data(), column.n_elem, column.memptr());
  return column;
}

py::array_t<double> ArrayFromColumn(const arma::vec& column) {
  py::array_t<double> array(static_cast<py::ssize_t>(column.n_elem));
  std::copy_n(column.memptr(), column.n_elem, array.mutable_data());
  return array;
}

py::array_t<double, py::array::f_style> ArrayFromMatrix(const arma::mat& matrix) {
  py::array_t<double, py::array::f_style> array(
      {static_cast<py::ssize_t>(matrix.n_rows), static_cast<py::ssize_t>(matrix.n_cols)});
  std::copy_n(matrix.memptr(), matrix.n_elem, array.mutable_data());
  return array;
}

py::array_t<std::int64_t> ArrayFromIndices(const arma::uvec& indices) {
  py::array_t<std::int64_t> array(static_cast<py::ssize_t>(indices.n_elem));
  auto out = array.mutable_unchecked<1>();
  for (arma::uword i = 0; i < indices.n_elem; ++i) {
    out(static_cast<py::ssize_t>(i)) = static_cast<std::int64_t>(indices(i));
  }
  return array;
}

}  // namespace korvane::bindings
