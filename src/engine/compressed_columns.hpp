// The caller's columns as a sparse matrix in compressed storage, by columns or by rows, read in
// place: every call costs the stored entries (and the length of its result), never N x C.
#pragma once

#include <armadillo>

#include <cstdint>

#include "engine/column_source.hpp"

namespace korvane {

// The arrays of a compressed sparse matrix as SciPy holds them. The entries of slice i (a column
// of column-compressed storage, a row of row-compressed storage) are values[p], at positions
// indices[p] along the slice, for offsets[i] <= p < offsets[i + 1].
template <typename Index>
struct CompressedArrays {
  const double* values;
  const Index* indices;
  const Index* offsets;  // one more than there are slices
  arma::uword n_stored;  // the length of values and of indices
};

// Checks the arrays of n_slices slices of slice_length positions each without reading outside
// them: the offsets start at 0, never decrease and end within the stored entries, and every
// index lies in [0, slice_length). Throws std::invalid_argument naming the first fault, with
// slice_name ("column", "row") for a slice. Returns whether the indices of every slice are
// strictly increasing (sorted, without duplicates), which the sources below require.
template <typename Index>
bool CheckCompressedArrays(const CompressedArrays<Index>& arrays, arma::uword n_slices,
                           arma::uword slice_length, const char* slice_name);

// Column-compressed (CSC) storage of the N x C matrix: slice j is column j, its indices rows.
// Every result for a column is a sum over its entries in their order, so identical columns get
// identical results wherever they stand. The arrays must outlive the source. Throws
// std::invalid_argument when CheckCompressedArrays fails or finds a slice unsorted.
template <typename Index>
class CompressedColumns final : public ColumnSource {
 public:
  CompressedColumns(const CompressedArrays<Index>& arrays, arma::uword n_rows, arma::uword n_cols);

  arma::uword n_rows() const override { return n_rows_; }
  arma::uword n_cols() const override { return n_cols_; }
  void MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const override;
  arma::mat TransposeTimes(const arma::mat& V) const override;
  arma::vec Column(arma::uword j) const override;
  void WeightedProducts(const arma::mat& V, const arma::vec& w, const arma::vec& scales,
                        arma::mat& products, arma::vec& weighted_squared_norms) const override;

 private:
  // products.row(j) = column j' V, for V already checked.
  void ProductsOfColumn(arma::uword j, const arma::mat& V, arma::mat& products) const;

  CompressedArrays<Index> arrays_;
  arma::uword n_rows_;
  arma::uword n_cols_;
};

// Row-compressed (CSR) storage of the N x C matrix: slice n is row n, its indices columns. Every
// result for a column accumulates over the rows in their order, so identical columns get
// identical results wherever they stand; a column is gathered by a binary search in each row.
// The arrays must outlive the source. Throws as CompressedColumns does.
template <typename Index>
class CompressedRows final : public ColumnSource {
 public:
  CompressedRows(const CompressedArrays<Index>& arrays, arma::uword n_rows, arma::uword n_cols);

  arma::uword n_rows() const override { return n_rows_; }
  arma::uword n_cols() const override { return n_cols_; }
  void MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const override;
  arma::mat TransposeTimes(const arma::mat& V) const override;
  arma::vec Column(arma::uword j) const override;
  void WeightedProducts(const arma::mat& V, const arma::vec& w, const arma::vec& scales,
                        arma::mat& products, arma::vec& weighted_squared_norms) const override;

 private:
  // Calls visit(n, j, value) for every stored entry, row by row.
  template <typename Visit>
  void ForEachEntry(Visit visit) const;
  // X' V, calling also_visit(n, j, value) for every entry in the same pass.
  template <typename AlsoVisit>
  arma::mat Products(const arma::mat& V, AlsoVisit also_visit) const;

  CompressedArrays<Index> arrays_;
  arma::uword n_rows_;
  arma::uword n_cols_;
};

extern template bool CheckCompressedArrays(const CompressedArrays<std::int32_t>&, arma::uword,
                                          arma::uword, const char*);
extern template bool CheckCompressedArrays(const CompressedArrays<std::int64_t>&, arma::uword,
                                          arma::uword, const char*);
extern template class CompressedColumns<std::int32_t>;
extern template class CompressedColumns<std::int64_t>;
extern template class CompressedRows<std::int32_t>;
extern template class CompressedRows<std::int64_t>;

}  // namespace korvane
