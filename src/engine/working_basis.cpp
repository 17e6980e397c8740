// The working basis as scaled products over the caller's columns.
#include "engine/working_basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/column_measures.hpp"
#include "engine/row_scaled_columns.hpp"

namespace korvane {

namespace {

// A zero norm leaves the column as it is.
double ScaleOf(double norm) { return norm > 0 ? norm : 1.0; }

// Powers of two that bring each column of V near unit norm (PowerOfTwoFactors).
arma::rowvec UnitSizeFactors(const arma::mat& V) {
  arma::vec norms(V.n_cols);
  for (arma::uword k = 0; k < V.n_cols; ++k) norms(k) = arma::norm(V.col(k), 2);
  return PowerOfTwoFactors(std::move(norms)).t();
}

arma::vec ScalesWithBias(arma::vec caller_scales, arma::uword n_rows, bool use_bias) {
  if (use_bias) {
    const arma::vec ones(n_rows, arma::fill::ones);
    caller_scales.resize(caller_scales.n_elem + 1);
    caller_scales(caller_scales.n_elem - 1) = ScaleOf(arma::norm(ones, 2));
  }
  return caller_scales;
}

// The sources report NaN for a column holding a value that is not finite, and infinity for a
// column of finite values whose Euclidean norm lies beyond the range of doubles.
void CheckNorms(const arma::vec& norms) {
  if (norms.has_nan()) throw std::invalid_argument("basis must contain only finite values");
  const arma::uvec overflowing = arma::find_nonfinite(norms);
  if (!overflowing.is_empty())
    throw std::invalid_argument(
        "basis column " + std::to_string(overflowing(0)) +
        " has a Euclidean norm that is not a finite double (it exceeds about 1.8e308), so the "
        "column cannot be scaled to unit norm; divide the basis by a constant first");
}

}  // namespace

WorkingBasis::WorkingBasis(const ColumnSource& columns, bool use_bias)
    : columns_(columns), has_bias_(use_bias) {
  arma::vec norms, fingerprints;
  columns_.MeasureColumns(norms, fingerprints);
  // A column holding NaN or infinity has a NaN norm; a source that reports infinity instead, or a
  // norm beyond the range of doubles, cannot be scaled either.
  CheckNorms(norms);
  const arma::uvec empty = arma::find(norms == 0);
  norms.transform(ScaleOf);
  column_scales_ = ScalesWithBias(std::move(norms), columns.n_rows(), use_bias);
  FindTwins(fingerprints, empty);
}

WorkingBasis::WorkingBasis(const ColumnSource& columns, arma::vec caller_scales, bool use_bias)
    : columns_(columns),
      column_scales_(ScalesWithBias(std::move(caller_scales), columns.n_rows(), use_bias)),
      has_bias_(use_bias) {
  arma::vec norms, fingerprints;
  columns_.MeasureColumns(norms, fingerprints);
  FindTwins(fingerprints, arma::find(norms == 0));
}

WorkingBasis::WorkingBasis(const ColumnSource& columns, const arma::vec& row_weights,
                           bool scale_rows, bool use_bias)
    : scaled_rows_(scale_rows ? std::make_shared<RowScaledColumns>(columns, row_weights)
                              : nullptr),
      columns_(scale_rows ? *scaled_rows_ : columns),
      has_bias_(use_bias) {
  arma::vec norms, fingerprints, weighted_sums;
  columns.MeasureWeightedColumns(row_weights, norms, fingerprints, weighted_sums);
  CheckNorms(norms);
  arma::vec weighted_norms = WeightedColumnNorms(columns, row_weights, norms, weighted_sums);
  const arma::uvec empty = arma::find(norms == 0);
  // The twins are found under the plain scales, whose keys are exact for power-of-two factors.
  norms.transform(ScaleOf);
  column_scales_ = norms;
  FindTwins(fingerprints, empty);
  // A weighted norm may round differently at different positions; a twin takes its original's,
  // times the (power-of-two) ratio of their plain norms.
  weighted_norms.transform(ScaleOf);
  weighted_norms(twins_) =
      weighted_norms(twin_originals_) % (norms(twins_) / norms(twin_originals_));
  column_scales_ = std::move(weighted_norms);
  if (use_bias) {
    column_scales_.resize(column_scales_.n_elem + 1);
    column_scales_(column_scales_.n_elem - 1) = ScaleOf(std::sqrt(arma::accu(row_weights)));
    if (scale_rows) bias_column_ = arma::sqrt(row_weights);
  }
}

void WorkingBasis::FindTwins(const arma::vec& fingerprints, const arma::uvec& empty_columns) {
  const arma::uword C = columns_.n_cols();
  if (C < 2 || n_rows() == 0) return;
  // A power-of-two factor cancels exactly between a column's fingerprint and its scale.
  arma::vec keys = fingerprints / column_scales_.head(C);
  // Every product of an all-zero column is exactly zero wherever it stands, so empty columns
  // need no evening out; leaving them out spares a dense fetch of each, which a sparse basis
  // with many of them (text features, row subsets) would otherwise pay.
  keys(empty_columns).fill(arma::datum::nan);
  const arma::uvec candidates = arma::find_finite(keys);
  // Equal keys in ascending index.
  const arma::uvec order = candidates(arma::stable_sort_index(keys(candidates)));
  std::vector<arma::uword> twins, originals;
  for (arma::uword first = 0; first < order.n_elem;) {
    arma::uword end = first + 1;
    while (end < order.n_elem && keys(order(end)) == keys(order(first))) ++end;
    std::vector<std::pair<arma::uword, arma::vec>> distinct;  // within this run of equal keys
    for (arma::uword k = first; end - first > 1 && k < end; ++k) {
      arma::vec column = Column(order(k));
      const auto same = std::find_if(distinct.begin(), distinct.end(), [&](const auto& seen) {
        return arma::all(seen.second == column);
      });
      if (same == distinct.end()) {
        distinct.emplace_back(order(k), std::move(column));
      } else {
        twins.push_back(order(k));
        originals.push_back(same->first);
      }
    }
    first = end;
  }
  twins_ = arma::uvec(twins);
  twin_originals_ = arma::uvec(originals);
}

void WorkingBasis::CopyTwinRows(arma::mat& result) const {
  for (arma::uword i = 0; i < twins_.n_elem; ++i)
    result.row(twins_(i)) = result.row(twin_originals_(i));
}

void WorkingBasis::CheckProductSize(const arma::mat& V) const {
  arma::arma_assert_mul_size(n_cols(), n_rows(), V.n_rows, V.n_cols, "matrix multiplication");
}

void WorkingBasis::ScaleRows(const arma::mat& raw, const arma::rowvec& bias_row,
                             arma::mat& result) const {
  const arma::uword C = columns_.n_cols();
  result.set_size(n_cols(), raw.n_cols);
  result.head_rows(C) = raw.each_col() / column_scales_.head(C);
  if (has_bias_) result.row(C) = bias_row / column_scales_(C);
}

template <typename RawProducts>
arma::mat WorkingBasis::Products(const arma::mat& V, RawProducts raw_products) const {
  CheckProductSize(V);
  const arma::rowvec factors = UnitSizeFactors(V);
  const arma::mat unit_size = V.each_row() % factors;
  arma::mat result;
  ScaleRows(raw_products(unit_size), BiasRow(unit_size), result);
  result.each_row() /= factors;
  CopyTwinRows(result);
  return result;
}

arma::rowvec WorkingBasis::BiasRow(const arma::mat& V) const {
  if (!has_bias_) return arma::rowvec();
  return bias_column_.is_empty() ? arma::rowvec(arma::sum(V, 0)) : bias_column_.t() * V;
}

arma::mat WorkingBasis::TransposeTimes(const arma::mat& V) const {
  return Products(V, [&](const arma::mat& unit_size) { return columns_.TransposeTimes(unit_size); });
}

arma::vec WorkingBasis::Column(arma::uword j) const {
  if (has_bias_ && j == columns_.n_cols()) {
    if (!bias_column_.is_empty()) return bias_column_ / column_scales_(j);
    return arma::vec(n_rows(), arma::fill::value(1.0 / column_scales_(j)));
  }
  return columns_.Column(j) / column_scales_(j);
}

arma::vec WorkingBasis::ColumnProducts(arma::uword j) const {
  return ColumnProducts(arma::uvec{j});
}

arma::mat WorkingBasis::ColumnProducts(const arma::uvec& columns) const {
  // Each caller's column and its scale, both multiplied by the power of two nearest the scale:
  // exact, so the sums are those of the unscaled column, while the column's square, which
  // overflows or underflows at extreme scales, never forms.
  const arma::vec scales = column_scales_(columns);
  const arma::vec factors = PowerOfTwoFactors(scales);
  arma::mat unscaled(n_rows(), columns.n_elem);
  for (arma::uword k = 0; k < columns.n_elem; ++k) {
    const arma::uword j = columns(k);
    const bool is_bias = has_bias_ && j == columns_.n_cols();
    if (!is_bias)
      unscaled.col(k) = columns_.Column(j) * factors(k);
    else if (bias_column_.is_empty())
      unscaled.col(k).fill(factors(k));
    else
      unscaled.col(k) = bias_column_ * factors(k);
  }
  arma::mat products = TransposeTimes(unscaled);
  products.each_row() /= (scales % factors).t();
  return products;
}

void WorkingBasis::WeightedProducts(const arma::mat& V, const arma::vec& w, arma::mat& products,
                                    arma::vec& weighted_squared_norms) const {
  const arma::uword C = columns_.n_cols();
  arma::vec raw_norms;
  products = Products(V, [&](const arma::mat& unit_size) {
    arma::mat raw_products;
    columns_.WeightedProducts(unit_size, w, column_scales_.head(C), raw_products, raw_norms);
    return raw_products;
  });
  weighted_squared_norms.set_size(n_cols());
  weighted_squared_norms.head(C) = raw_norms;
  if (has_bias_) {
    const double bias_sum =
        bias_column_.is_empty() ? arma::accu(w) : arma::dot(w, arma::square(bias_column_));
    weighted_squared_norms(C) = bias_sum / std::pow(column_scales_(C), 2);
  }
  weighted_squared_norms(twins_) = weighted_squared_norms(twin_originals_);
}

}  // namespace korvane
