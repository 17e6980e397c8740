// NumPy arrays as engine inputs, and engine results as NumPy arrays. The basis is read in place
// when NumPy already holds it as doubles in one block of a layout the caller reads in place;
// everything else is cast by NumPy first.
#include "bindings/array_conversion.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvane::bindings {

namespace {

// Base-class float64 array of the argument in the given order; NumPy copies only when the
// argument is not one already.
template <int Order>
py::array_t<double, Order | py::array::forcecast> CastToFloat64(const py::array& argument,
                                                               const std::string& name) {
  // ensure() clears the Python error when the cast fails.
  auto converted = py::array_t<double, Order | py::array::forcecast>::ensure(argument);
  if (!converted) {
    throw std::runtime_error(name + " must be convertible to float64");
  }
  return converted;
}

// NumPy writes the native byte order as '='; anything else is left to a cast, which is always
// safe.
bool IsNativeFloat64(const py::dtype& dtype) {
  return dtype.num() == py::dtype::of<double>().num() && dtype.byteorder() == '=';
}

}  // namespace

ArrayColumns::ArrayColumns(const py::array& argument, const std::string& name,
                           RowMajorBasis row_major) {
  const int flags = argument.flags();
  const int readable_layouts = row_major == RowMajorBasis::ReadInPlace
                                   ? py::array::c_style | py::array::f_style
                                   : py::array::f_style;
  const bool in_place = IsNativeFloat64(argument.dtype()) &&
                        (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) &&
                        (flags & readable_layouts);
  array_ = in_place ? py::array(argument) : py::array(CastToFloat64<py::array::f_style>(argument, name));
  if (array_.ndim() != 2) {
    throw std::runtime_error(name + " must be 2D");
  }
  const auto n_rows = static_cast<arma::uword>(array_.shape(0));
  const auto n_cols = static_cast<arma::uword>(array_.shape(1));
  const auto* data = static_cast<const double*>(array_.data());
  if (array_.flags() & py::array::f_style) {
    source_ = std::make_unique<korvane::ColumnMajorColumns>(data, n_rows, n_cols);
  } else {
    source_ = std::make_unique<korvane::RowMajorColumns>(data, n_rows, n_cols);
  }
}

arma::vec ColumnFromArray(const py::array& argument, const std::string& name) {
  const auto array = CastToFloat64<py::array::c_style>(argument, name);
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
