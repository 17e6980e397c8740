// Row weights applied on the fly to the products of another column source.
#include "engine/row_scaled_columns.hpp"

#include <cmath>
#include <limits>

#include "engine/column_measures.hpp"

namespace korvane {

// Applies row weights without storing a weighted matrix. Since (DX)'V = X'(DV) for D =
// diag(sqrt(w)), products move the weights onto V and leave the rest to the underlying source,
// while a fetched column is scaled directly. Norms come from one weighted measuring call, plus a
// refetch of columns whose sum is unusable.
arma::vec WeightedColumnNorms(const ColumnSource& columns, const arma::vec& w,
                              const arma::vec& plain_norms, const arma::vec& weighted_sums) {
  arma::vec norms = arma::vec(plain_norms).transform(NormScale) % arma::sqrt(weighted_sums);
  const arma::vec row_scales = arma::sqrt(w);
  for (arma::uword j = 0; j < norms.n_elem; ++j) {
    // Tested first, so an infinite plain norm also yields NaN, without a refetch.
    if (!std::isfinite(plain_norms(j))) {
      norms(j) = std::numeric_limits<double>::quiet_NaN();
    } else if (!std::isfinite(weighted_sums(j)) ||
               (weighted_sums(j) == 0 && plain_norms(j) > 0)) {
      // Also reached when all nonzero entries have weight 0: w = (0, 1) and column (3, 0) give sum
      // 0 but plain norm 3.
      norms(j) = RobustNorm(row_scales % columns.Column(j));
    }
  }
  return norms;
}

RowScaledColumns::RowScaledColumns(const ColumnSource& columns, const arma::vec& w)
    : columns_(columns), weights_(w), row_scales_(arma::sqrt(w)) {}

void RowScaledColumns::MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const {
  arma::vec plain_norms, weighted_sums;
  columns_.MeasureWeightedColumns(weights_, plain_norms, fingerprints, weighted_sums);
  norms = WeightedColumnNorms(columns_, weights_, plain_norms, weighted_sums);
}

arma::mat RowScaledColumns::TransposeTimes(const arma::mat& V) const {
  arma::arma_assert_mul_size(n_cols(), n_rows(), V.n_rows, V.n_cols, "matrix multiplication");
  return columns_.TransposeTimes(V.each_col() % row_scales_);
}

arma::vec RowScaledColumns::Column(arma::uword j) const {
  return row_scales_ % columns_.Column(j);
}

void RowScaledColumns::WeightedProducts(const arma::mat& V, const arma::vec& w,
                                        const arma::vec& scales, arma::mat& products,
                                        arma::vec& weighted_squared_norms) const {
  arma::arma_assert_mul_size(n_cols(), n_rows(), V.n_rows, V.n_cols, "matrix multiplication");
  // Squares take the weight unrooted: with row weight 4 and w = 3, V's row doubles but the square
  // counts 12 times.
  columns_.WeightedProducts(V.each_col() % row_scales_, w % weights_, scales, products,
                            weighted_squared_norms);
}

}  // namespace korvane
