// SciPy's compressed storage handed to the engine's sparse sources, without a copy wherever it
// already holds what they read.
#include "bindings/sparse_columns.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "engine/compressed_columns.hpp"

namespace korvane::bindings {

namespace {

// Serves only as an isinstance test, which converts nothing; the casting variant below may make a
// new array.
template <typename T>
using Contiguous = py::array_t<T, py::array::c_style>;
template <typename T>
using CastToContiguous = py::array_t<T, py::array::c_style | py::array::forcecast>;

[[noreturn]] void Refuse(const std::string& name, const std::string& fault) {
  throw std::invalid_argument(name + ": " + fault);
}

// SciPy turns coordinates into compressed storage with loops that trust them: they are checked
// here first.
void CheckCoordinates(const py::object& matrix, const std::string& name) {
  // A coordinate must lie in [0, extent): for a length of 4, 0 to 3 pass while -1 and 4 are
  // refused. The axis names double as SciPy's attribute names and as words of the message.
  const auto shape = matrix.attr("shape").cast<std::pair<std::int64_t, std::int64_t>>();
  for (const auto& [axis, extent] : {std::pair{"row", shape.first}, std::pair{"col", shape.second}}) {
    const auto coordinates = CastToContiguous<std::int64_t>::ensure(matrix.attr(axis));
    if (!coordinates) Refuse(name, std::string("sparse ") + axis + " coordinates must be integers");
    const std::int64_t* begin = coordinates.data();
    const std::int64_t* end = begin + coordinates.size();
    // The init-capture is needed because C++17 lambdas cannot capture a structured binding
    // directly.
    const auto outside = std::find_if(begin, end, [extent = extent](std::int64_t coordinate) {
      return coordinate < 0 || coordinate >= extent;
    });
    if (outside != end)
      Refuse(name, std::string("sparse ") + axis + " coordinate " + std::to_string(*outside) +
                       " is out of range for a length of " + std::to_string(extent));
  }
}

// The matrix in CSC or CSR storage: as it is, or converted once.
py::object InCompressedStorage(const py::object& matrix, const std::string& name) {
  const auto format = matrix.attr("format").cast<std::string>();
  // The caller's own object comes back here, not a copy, so nothing may modify the result in
  // place.
  if (format == "csc" || format == "csr") return matrix;
  if (format == "coo") CheckCoordinates(matrix, name);
  if (format == "bsr") matrix.attr("check_format")(true);  // SciPy's own full check
  return matrix.attr("tocsc")();
}

}  // namespace

bool IsSparseMatrix(const py::handle& argument) {
  // A SciPy matrix exists only once scipy.sparse has been imported.
  const py::object sparse = py::module_::import("sys").attr("modules").attr("get")("scipy.sparse");
  return !sparse.is_none() && sparse.attr("issparse")(argument).cast<bool>();
}

SparseMatrixColumns::SparseMatrixColumns(const py::object& argument, const std::string& name) {
  // SciPy's sparse arrays can also be one-dimensional; they are turned away before any code reads
  // the shape as a pair.
  if (argument.attr("ndim").cast<int>() != 2) throw std::runtime_error(name + " must be 2D");
  matrix_ = InCompressedStorage(argument, name);
  source_ = ReadInPlace(name);
  if (!source_) {  // slices unsorted or with duplicates: SciPy sorts and sums a copy
    // sum_duplicates works in place and matrix_ may still be the caller's object, hence the copy.
    // Two entries of 1.5 and 2.0 at the same place become a single 3.5.
    matrix_ = matrix_.attr("copy")();
    matrix_.attr("sum_duplicates")();
    // Reading again replaces values_, indices_ and offsets_ with the arrays of the copy, so that
    // the source does not point into the old ones.
    source_ = ReadInPlace(name);
    if (!source_) Refuse(name, "SciPy left the sparse indices unsorted");
  }
}

std::unique_ptr<korvane::ColumnSource> SparseMatrixColumns::ReadInPlace(const std::string& name) {
  // Kept in a member because the source is given raw pointers: a converted array has no other
  // owner.
  values_ = CastToContiguous<double>::ensure(matrix_.attr("data"));
  if (!values_) throw std::runtime_error(name + " must be convertible to float64");
  const py::object indices = matrix_.attr("indices"), offsets = matrix_.attr("indptr");
  // One Index type serves both arrays, so int32 is used only when both have it. If either differs,
  // both go through the int64 path, where an array that is already contiguous int64 is used as it
  // is.
  if (py::isinstance<Contiguous<std::int32_t>>(indices) &&
      py::isinstance<Contiguous<std::int32_t>>(offsets)) {
    indices_ = indices;
    offsets_ = offsets;
    return SourceOf<std::int32_t>(name);
  }
  indices_ = CastToContiguous<std::int64_t>::ensure(indices);
  offsets_ = CastToContiguous<std::int64_t>::ensure(offsets);
  if (!indices_ || !offsets_) Refuse(name, "sparse indices must be integers");
  return SourceOf<std::int64_t>(name);
}

template <typename Index>
std::unique_ptr<korvane::ColumnSource> SparseMatrixColumns::SourceOf(const std::string& name) {
  const auto shape = matrix_.attr("shape").cast<std::pair<arma::uword, arma::uword>>();
  const auto [n_rows, n_cols] = shape;
  const bool by_columns = matrix_.attr("format").cast<std::string>() == "csc";
  const arma::uword n_slices = by_columns ? n_cols : n_rows;
  // CheckCompressedArrays receives a bare pointer to the offsets without their length, so the
  // length is settled here first. A CSR matrix of 3 rows needs 4 offsets: one start per row and
  // the final end.
  if (static_cast<arma::uword>(offsets_.size()) != n_slices + 1)
    Refuse(name, "the index pointer of a sparse matrix must have " + std::to_string(n_slices + 1) +
                     " entries, not " + std::to_string(offsets_.size()));
  // An entry needs both a value and an index, so the shorter array sets the limit: 10 values with
  // 8 indices count as 8 entries.
  const korvane::CompressedArrays<Index> arrays{
      static_cast<const double*>(values_.data()), static_cast<const Index*>(indices_.data()),
      static_cast<const Index*>(offsets_.data()),
      static_cast<arma::uword>(std::min(values_.size(), indices_.size()))};
  const char* slice = by_columns ? "column" : "row";
  try {
    // The two outcomes differ: false means that sorting can help, and the null sends the
    // constructor to its copy; an exception is final and only gains the matrix's name.
    if (!korvane::CheckCompressedArrays(arrays, n_slices, by_columns ? n_rows : n_cols, slice))
      return nullptr;
  } catch (const std::invalid_argument& fault) {
    Refuse(name, fault.what());
  }
  if (by_columns) return std::make_unique<korvane::CompressedColumns<Index>>(arrays, n_rows, n_cols);
  return std::make_unique<korvane::CompressedRows<Index>>(arrays, n_rows, n_cols);
}

}  // namespace korvane::bindings
