// The working basis of a fit: the caller's columns scaled to unit norm, with the optional bias
// column of ones last, reached only through products over a column source.
#pragma once

#include <armadillo>

#include <memory>

#include "engine/column_source.hpp"

namespace korvane {

// Column j of the working basis is column j of the source divided by its scale c_j; with a bias
// the last column (index C) is the constant 1 / sqrt(N) (for weighted rows, see below). No scaled copy of the columns exists:
// the scales and the bias are folded into the results of each product. Every whole-basis
// operation of a fit goes through this class, and each of its calls is one round over the source.
//
// Identical working columns ("twins", such as duplicated caller columns or columns that differ
// by a power-of-two factor) get bit-identical results in every product, so that ties between
// them are decided by position alone: the result of the twin with the lowest index is copied
// to the others, since BLAS may round the same column differently at different positions.
class WorkingBasis {
 public:
  // Scales every column by its Euclidean norm (an all-zero column keeps scale 1); one round
  // over the source, plus a fetch of each column that may have a twin (never of an all-zero
  // one). Throws std::invalid_argument when a column holds a value that is not finite, or when
  // its norm lies beyond the range of doubles.
  WorkingBasis(const ColumnSource& columns, bool use_bias);

  // Scales the source's columns by caller_scales (length C) instead of their norms.
  WorkingBasis(const ColumnSource& columns, arma::vec caller_scales, bool use_bias);

  // The basis of a fit in which row n counts row_weights(n) >= 0 times (N, not all zero):
  // every column is scaled by its weighted norm sqrt(sum_n w(n) X(n, j)^2), the bias column by
  // sqrt(sum_n w(n)), as the columns of the fit on repeated rows would be. With scale_rows, row
  // n of every column, the bias column's too, is multiplied by sqrt(w(n)), so that a
  // least-squares fit on the basis is the weighted one; without, the rows stay as they are and
  // the likelihood weighs them itself. Two rounds over the source. row_weights must outlive
  // the basis.
  WorkingBasis(const ColumnSource& columns, const arma::vec& row_weights, bool scale_rows,
               bool use_bias);

  // Working column indices with an identical column of lower index, and that lowest index.
  const arma::uvec& twins() const { return twins_; }
  const arma::uvec& twin_originals() const { return twin_originals_; }

  arma::uword n_rows() const { return columns_.n_rows(); }  // N
  arma::uword n_cols() const { return column_scales_.n_elem; }  // B

  // The scale of every working column (B), the bias column's last.
  const arma::vec& column_scales() const { return column_scales_; }

  // Throws std::logic_error, in the linear-algebra library's words, when V does not have N rows;
  // every product checks its argument so.
  void CheckProductSize(const arma::mat& V) const;

  // basis' V (B x k) for V of N x k. No raw product overflows or underflows where the result is
  // representable, however large or small the columns' scales are.
  arma::mat TransposeTimes(const arma::mat& V) const;

  // Working column j (N): fetched on demand, never stored.
  arma::vec Column(arma::uword j) const;

  // basis' (working column j) (B), formed from the caller's column divided by a power of two:
  // for an integer-valued matrix every sum in it is exact, so the result does not depend on the
  // matrix's layout.
  arma::vec ColumnProducts(arma::uword j) const;

  // basis' (working columns j) (B x k) in one round over the source, each from its caller's
  // column divided by a power of two as above. One column takes a matrix-vector product, as
  // ColumnProducts(j) does; several take one matrix product, whose sums BLAS may round
  // differently from a single column's.
  arma::mat ColumnProducts(const arma::uvec& columns) const;

  // products = basis' V (B x k) and weighted_squared_norms(j) = sum_n w(n) basis(n, j)^2 (B),
  // in one round over the source.
  void WeightedProducts(const arma::mat& V, const arma::vec& w, arma::mat& products,
                        arma::vec& weighted_squared_norms) const;

 private:
  // basis' V from raw_products(U) = X' U, called with V's columns brought near unit norm by
  // powers of two.
  template <typename RawProducts>
  arma::mat Products(const arma::mat& V, RawProducts raw_products) const;
  // Finds the twins among the columns from their fingerprints: a fetch of each column whose
  // scaled fingerprint it shares with another, all-zero columns (empty_columns) excepted.
  void FindTwins(const arma::vec& fingerprints, const arma::uvec& empty_columns);
  void CopyTwinRows(arma::mat& result) const;
  // The caller's rows of a B x k result, divided by their scales, and the bias row.
  void ScaleRows(const arma::mat& raw, const arma::rowvec& bias_row, arma::mat& result) const;
  // The bias column's unscaled products with V (1 x k); empty without a bias.
  arma::rowvec BiasRow(const arma::mat& V) const;

  // The rows multiplied by sqrt(w) that a weighted basis with scale_rows reads; empty otherwise.
  std::shared_ptr<const ColumnSource> scaled_rows_;
  const ColumnSource& columns_;
  arma::vec column_scales_;
  bool has_bias_;
  // The bias column before its scale: empty for ones, sqrt(w) for scaled rows.
  arma::vec bias_column_;
  arma::uvec twins_;
  arma::uvec twin_originals_;
};

}  // namespace korvane
