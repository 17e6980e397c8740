// A column source whose rows are those of another multiplied by the square roots of row
// weights, and the weighted column norms that both kinds of weighted fit scale their columns by.
#pragma once

#include <armadillo>

#include "engine/column_source.hpp"

namespace korvane {

// sqrt(sum_n w(n) X(n, j)^2) for every column j of X (C), from the plain norms and weighted
// squared norms that MeasureWeightedColumns reports. NaN where the plain norm is; a column whose
// weighted sum overflows, or vanishes while the column does not, is fetched and measured
// without overflow or underflow.
arma::vec WeightedColumnNorms(const ColumnSource& columns, const arma::vec& w,
                              const arma::vec& plain_norms, const arma::vec& weighted_sums);

// The N x C matrix diag(sqrt(w)) X for a source X and row weights w >= 0 (N): a least-squares
// fit over these rows and the targets times sqrt(w) is the fit in which row n counts w(n)
// times. Every call is one call of the underlying source, whose buffer is read in place; both
// the source and w must outlive this one.
class RowScaledColumns final : public ColumnSource {
 public:
  RowScaledColumns(const ColumnSource& columns, const arma::vec& w);

  arma::uword n_rows() const override { return columns_.n_rows(); }
  arma::uword n_cols() const override { return columns_.n_cols(); }
  // The fingerprints are the underlying source's, r' X: they are multiplied by no weight, so
  // that identical caller columns keep identical fingerprints.
  void MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const override;
  arma::mat TransposeTimes(const arma::mat& V) const override;
  arma::vec Column(arma::uword j) const override;
  void WeightedProducts(const arma::mat& V, const arma::vec& w, const arma::vec& scales,
                        arma::mat& products, arma::vec& weighted_squared_norms) const override;

  // sqrt(w) (N).
  const arma::vec& row_scales() const { return row_scales_; }

 private:
  const ColumnSource& columns_;
  const arma::vec& weights_;
  arma::vec row_scales_;
};

}  // namespace korvane
