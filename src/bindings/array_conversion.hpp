// NumPy arrays as the engine reads them (the basis in place where its layout allows), and the
// engine's results as fresh NumPy arrays.
#pragma once

#include <pybind11/numpy.h>

#include <armadillo>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/column_source.hpp"

namespace korvane::bindings {

namespace py = pybind11;

// How a C-ordered basis is read: in place, through its rows (no copy, but products summed in
// another order than over columns), or copied to column-major first, so that every layout of
// the same values gives the same fit.
enum class RowMajorBasis { ReadInPlace, CopyToColumns };

// A 2-D argument as the columns of a fit. A Fortran-contiguous, aligned float64 array in native
// byte order is read in place, and so is a C-contiguous one when `row_major` says so; any other
// array is cast by NumPy once, to a Fortran-ordered float64 copy. The array stays referenced,
// and is never written, for the life of this object. `name` prefixes the std::runtime_error
// raised when the argument cannot be cast to float64 or is not 2-D.
class ArrayColumns {
 public:
  ArrayColumns(const py::array& argument, const std::string& name, RowMajorBasis row_major);
  const korvane::ColumnSource& source() const { return *source_; }

 private:
  py::array array_;
  std::unique_ptr<korvane::ColumnSource> source_;
};

// A 1-D argument as a column; `name` prefixes the error as above.
arma::vec ColumnFromArray(const py::array& argument, const std::string& name);

// Fresh, writable NumPy copies that share no memory with the engine.
py::array_t<double> ArrayFromColumn(const arma::vec& column);
py::array_t<double, py::array::f_style> ArrayFromMatrix(const arma::mat& matrix);
py::array_t<std::int64_t> ArrayFromIndices(const arma::uvec& indices);

}  // namespace korvane::bindings
