// SciPy sparse matrices as the columns of a fit: CSC and CSR arrays read in place, every other
// format, value type or unsorted storage converted by SciPy once.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "engine/column_source.hpp"

namespace korvane::bindings {

namespace py = pybind11;

// Whether the argument is a SciPy sparse matrix or array; SciPy is not imported to find out.
bool IsSparseMatrix(const py::handle& argument);

// A 2-D SciPy sparse matrix as the columns of a fit. CSC and CSR storage with float64 values,
// int32 or int64 indices and sorted, duplicate-free slices is read in place; other formats are
// converted to CSC, other value types cast to float64 and other index types to int64, and
// unsorted storage sorted on a copy, each once. The matrix and its arrays stay referenced, and
// are never written, for the life of this object. Arrays that would be read out of range are
// refused with std::invalid_argument (ValueError in Python); `name` prefixes every refusal.
class SparseMatrixColumns {
 public:
  SparseMatrixColumns(const py::object& argument, const std::string& name);
  const korvane::ColumnSource& source() const { return *source_; }

 private:
  // The source over matrix_'s arrays, or null when a slice's indices are unsorted or repeated.
  std::unique_ptr<korvane::ColumnSource> ReadInPlace(const std::string& name);
  template <typename Index>
  std::unique_ptr<korvane::ColumnSource> SourceOf(const std::string& name);

  py::object matrix_;
  py::array values_;
  py::array indices_;
  py::array offsets_;
  std::unique_ptr<korvane::ColumnSource> source_;
};

}  // namespace korvane::bindings
