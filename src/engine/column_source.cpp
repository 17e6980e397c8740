// The in-memory column sources: products straight from the caller's buffer, in blocks of
// columns small enough to stay in cache while the weighted norms of a block are formed.
#include "engine/column_source.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

namespace {

// A quarter of a core's L2 cache: a block of columns this large is still in cache when the
// second half of a fused pass reads it again, next to its squares.
constexpr arma::uword kBlockBytes = 1 << 19;

arma::uword ColumnsPerBlock(arma::uword n_rows) {
  return std::max<arma::uword>(1, kBlockBytes / (sizeof(double) * std::max<arma::uword>(1, n_rows)));
}

// C(first : first + m, :) = op(A) * B for a block of m rows of the C x k result.
void BlockProduct(char transpose_a, arma::uword m, arma::uword n_rows, const double* a,
                  arma::uword lda, const arma::mat& V, double* c, arma::uword ldc) {
  const char no_transpose = 'N';
  const arma::blas_int m_int = m, n_int = V.n_cols, k_int = n_rows;
  const arma::blas_int lda_int = std::max<arma::uword>(1, lda);
  const arma::blas_int ldb_int = std::max<arma::uword>(1, V.n_rows);
  const arma::blas_int ldc_int = std::max<arma::uword>(1, ldc);
  const double one = 1.0, zero = 0.0;
  arma::blas::gemm(&transpose_a, &no_transpose, &m_int, &n_int, &k_int, &one, a, &lda_int,
                   V.memptr(), &ldb_int, &zero, c, &ldc_int);
}

// Both sources take the square root of the plain sum of squares, which is exact for
// integer-valued columns whatever the order of the sum, so that every layout of such a matrix
// gets the same scales. Where that sum overflows or underflows to zero this norm takes over;
// it is NaN for a column holding a value that is not finite.
double RobustNorm(const arma::vec& column) {
  return column.is_finite() ? arma::norm(column, 2) : std::numeric_limits<double>::quiet_NaN();
}

// The fingerprint weights: a fixed, irregular sequence in [-0.5, 0.5).
arma::vec FingerprintWeights(arma::uword n_rows) {
  arma::vec r = arma::regspace(0, static_cast<double>(n_rows) - 1) * 0.6180339887498949;
  return r - arma::floor(r) - 0.5;
}

// Both sources leave the dimension check of X' V to Armadillo's own message.
void CheckProductSize(arma::uword n_rows, arma::uword n_cols, const arma::mat& V) {
  arma::arma_assert_mul_size(n_cols, n_rows, V.n_rows, V.n_cols, "matrix multiplication");
}

}  // namespace

// --- Column-major ------------------------------------------------------------------------------

ColumnMajorColumns::ColumnMajorColumns(const double* data, arma::uword n_rows, arma::uword n_cols)
    : columns_(const_cast<double*>(data), n_rows, n_cols, false, true) {}

ColumnMajorColumns::ColumnMajorColumns(const arma::mat& matrix)
    : ColumnMajorColumns(matrix.memptr(), matrix.n_rows, matrix.n_cols) {}

void ColumnMajorColumns::MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const {
  const arma::vec r = FingerprintWeights(columns_.n_rows);
  norms.set_size(columns_.n_cols);
  fingerprints.set_size(columns_.n_cols);
  for (arma::uword j = 0; j < columns_.n_cols; ++j) {
    const double sum = arma::dot(columns_.col(j), columns_.col(j));
    norms(j) = sum != 0 && std::isfinite(sum) ? std::sqrt(sum) : RobustNorm(columns_.col(j));
    fingerprints(j) = arma::dot(columns_.col(j), r);
  }
}

arma::mat ColumnMajorColumns::TransposeTimes(const arma::mat& V) const {
  return columns_.t() * V;
}

arma::vec ColumnMajorColumns::Column(arma::uword j) const { return columns_.col(j); }

void ColumnMajorColumns::WeightedProducts(const arma::mat& V, const arma::vec& w,
                                          arma::mat& products,
                                          arma::vec& weighted_squared_norms) const {
  CheckProductSize(columns_.n_rows, columns_.n_cols, V);
  const arma::uword N = columns_.n_rows, C = columns_.n_cols;
  products.zeros(C, V.n_cols);
  weighted_squared_norms.zeros(C);
  if (N == 0 || C == 0) return;
  const arma::uword block = ColumnsPerBlock(N);
  arma::mat squares;
  for (arma::uword first = 0; first < C; first += block) {
    const arma::uword count = std::min(block, C - first);
    if (V.n_cols > 0)
      BlockProduct('T', count, N, columns_.colptr(first), N, V, products.memptr() + first, C);
    squares = arma::square(columns_.cols(first, first + count - 1));
    weighted_squared_norms.subvec(first, first + count - 1) = squares.t() * w;
  }
}

// --- Row-major ---------------------------------------------------------------------------------

RowMajorColumns::RowMajorColumns(const double* data, arma::uword n_rows, arma::uword n_cols)
    : transposed_(const_cast<double*>(data), n_cols, n_rows, false, true) {}

void RowMajorColumns::MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const {
  // All columns at once, reading the buffer in its own order; every entry accumulates over the
  // rows in the same order, whatever its position.
  const arma::uword C = transposed_.n_rows;
  const arma::vec r = FingerprintWeights(transposed_.n_cols);
  arma::vec sums(C, arma::fill::zeros);
  fingerprints.zeros(C);
  double* __restrict sum = sums.memptr();
  double* __restrict fingerprint = fingerprints.memptr();
  for (arma::uword n = 0; n < transposed_.n_cols; ++n) {
    const double* __restrict row = transposed_.colptr(n);
    const double weight = r(n);
    for (arma::uword j = 0; j < C; ++j) {
      sum[j] += row[j] * row[j];
      fingerprint[j] += weight * row[j];
    }
  }
  norms = arma::sqrt(sums);
  for (arma::uword j = 0; j < C; ++j) {
    if (norms(j) == 0 || !std::isfinite(norms(j))) norms(j) = RobustNorm(transposed_.row(j).t());
  }
}

arma::mat RowMajorColumns::TransposeTimes(const arma::mat& V) const { return transposed_ * V; }

arma::vec RowMajorColumns::Column(arma::uword j) const { return transposed_.row(j).t(); }

void RowMajorColumns::WeightedProducts(const arma::mat& V, const arma::vec& w,
                                       arma::mat& products,
                                       arma::vec& weighted_squared_norms) const {
  CheckProductSize(transposed_.n_cols, transposed_.n_rows, V);
  const arma::uword C = transposed_.n_rows, N = transposed_.n_cols;
  products.zeros(C, V.n_cols);
  weighted_squared_norms.zeros(C);
  if (N == 0 || C == 0) return;
  const arma::uword block = ColumnsPerBlock(N);
  arma::mat squares;
  for (arma::uword first = 0; first < C; first += block) {
    const arma::uword count = std::min(block, C - first);
    if (V.n_cols > 0)
      BlockProduct('N', count, N, transposed_.memptr() + first, C, V, products.memptr() + first,
                   C);
    squares = arma::square(transposed_.rows(first, first + count - 1));
    weighted_squared_norms.subvec(first, first + count - 1) = squares * w;
  }
}

}  // namespace korvane
