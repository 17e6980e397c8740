// The in-memory column sources: products straight from the caller's buffer; the fused
// binary-target pass walks it in blocks that lie in one piece (whole columns of column-major
// data, whole rows of row-major data) and are small enough to stay in cache.
#include "engine/column_source.hpp"

#include <algorithm>

#include "engine/column_measures.hpp"

namespace korvane {

namespace {

// An eighth of a core's L2 cache: a block this large and its squares are both still in cache
// when the second half of a fused pass reads them.
constexpr arma::uword kBlockBytes = 1 << 18;

arma::uword ColumnsPerBlock(arma::uword n_rows) {
  return std::max<arma::uword>(1, kBlockBytes / (sizeof(double) * std::max<arma::uword>(1, n_rows)));
}

// Calls visit(first, count) for consecutive blocks of count columns of an N-row matrix.
template <typename Visit>
void ForEachBlock(arma::uword n_rows, arma::uword n_cols, Visit visit) {
  const arma::uword block = ColumnsPerBlock(n_rows);
  for (arma::uword first = 0; first < n_cols; first += block)
    visit(first, std::min(block, n_cols - first));
}

// sums(j) += sum_i w(i) (f(j) block(j, i))^2, adding the columns i in their order; f holds the
// power-of-two factors that keep every square in range. Four columns per sweep keep each sum in a
// register for four additions instead of storing it after every one, and no squared copy of the
// block is made; every sum still adds the same terms in the same order.
void AddWeightedSquares(const arma::mat& block, const arma::vec& w, const arma::vec& f,
                        arma::vec& sums) {
  const arma::uword C = block.n_rows, count = block.n_cols;
  double* __restrict sum = sums.memptr();
  const double* __restrict factor = f.memptr();
  arma::uword i = 0;
  for (; i + 4 <= count; i += 4) {
    const double* __restrict x0 = block.colptr(i);
    const double* __restrict x1 = block.colptr(i + 1);
    const double* __restrict x2 = block.colptr(i + 2);
    const double* __restrict x3 = block.colptr(i + 3);
    const double w0 = w(i), w1 = w(i + 1), w2 = w(i + 2), w3 = w(i + 3);
    for (arma::uword j = 0; j < C; ++j) {
      const double y0 = factor[j] * x0[j], y1 = factor[j] * x1[j];
      const double y2 = factor[j] * x2[j], y3 = factor[j] * x3[j];
      sum[j] = (((sum[j] + w0 * (y0 * y0)) + w1 * (y1 * y1)) + w2 * (y2 * y2)) + w3 * (y3 * y3);
    }
  }
  for (; i < count; ++i) {
    const double* __restrict x = block.colptr(i);
    const double weight = w(i);
    for (arma::uword j = 0; j < C; ++j) {
      const double y = factor[j] * x[j];
      sum[j] += weight * (y * y);
    }
  }
}

void CheckProductSize(arma::uword n_rows, arma::uword n_cols, const arma::mat& V) {
  arma::arma_assert_mul_size(n_cols, n_rows, V.n_rows, V.n_cols, "matrix multiplication");
}

// The norm and fingerprint of every column of a column-major matrix, each column read once;
// measured(j) is called once column j's are known, while the column is still in cache.
template <typename Measured>
void MeasureEachColumn(const arma::mat& columns, arma::vec& norms, arma::vec& fingerprints,
                       Measured measured) {
  const arma::vec r = FingerprintWeights(columns.n_rows);
  norms.set_size(columns.n_cols);
  fingerprints.set_size(columns.n_cols);
  for (arma::uword j = 0; j < columns.n_cols; ++j) {
    // The plain sum is exact for integer-valued columns whatever its order, so that every
    // layout of such a matrix gets the same scales.
    norms(j) = NormFromSumOfSquares(arma::dot(columns.col(j), columns.col(j)),
                                    [&] { return arma::vec(columns.col(j)); });
    fingerprints(j) = arma::dot(columns.col(j), r);
    measured(j);
  }
}

}  // namespace

void ColumnSource::MeasureWeightedColumns(const arma::vec& w, arma::vec& norms,
                                          arma::vec& fingerprints,
                                          arma::vec& weighted_squared_norms) const {
  MeasureColumns(norms, fingerprints);
  // A single zero vector, whose products are not wanted: every source answers a product with
  // one column.
  arma::mat unused_products;
  WeightedProducts(arma::zeros(n_rows(), 1), w, arma::vec(norms).transform(NormScale),
                   unused_products, weighted_squared_norms);
}

// --- Column-major ------------------------------------------------------------------------------

ColumnMajorColumns::ColumnMajorColumns(const double* data, arma::uword n_rows, arma::uword n_cols)
    : columns_(const_cast<double*>(data), n_rows, n_cols, false, true) {}

ColumnMajorColumns::ColumnMajorColumns(const arma::mat& matrix)
    : ColumnMajorColumns(matrix.memptr(), matrix.n_rows, matrix.n_cols) {}

void ColumnMajorColumns::MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const {
  MeasureEachColumn(columns_, norms, fingerprints, [](arma::uword) {});
}

void ColumnMajorColumns::MeasureWeightedColumns(const arma::vec& w, arma::vec& norms,
                                                arma::vec& fingerprints,
                                                arma::vec& weighted_squared_norms) const {
  CheckProductSize(columns_.n_rows, columns_.n_cols, w);
  weighted_squared_norms.set_size(columns_.n_cols);
  MeasureEachColumn(columns_, norms, fingerprints, [&](arma::uword j) {
    // Each value times the power of two nearest its scale, squared, and the weighted sum
    // divided by the square of both: WeightedProducts's arithmetic, term for term.
    const double scale = NormScale(norms(j)), factor = PowerOfTwoFactor(scale);
    const arma::vec squares = arma::square(columns_.col(j) * factor);
    const double scaled = scale * factor;
    weighted_squared_norms(j) = arma::dot(squares, w) / (scaled * scaled);
  });
}

arma::mat ColumnMajorColumns::TransposeTimes(const arma::mat& V) const {
  return columns_.t() * V;
}

arma::vec ColumnMajorColumns::Column(arma::uword j) const { return columns_.col(j); }

void ColumnMajorColumns::WeightedProducts(const arma::mat& V, const arma::vec& w,
                                          const arma::vec& scales, arma::mat& products,
                                          arma::vec& weighted_squared_norms) const {
  // Blocks of whole columns: the squares of a block are formed while gemm has it in cache.
  const arma::uword N = columns_.n_rows;
  CheckProductSize(N, columns_.n_cols, V);
  products.set_size(columns_.n_cols, V.n_cols);
  weighted_squared_norms.set_size(columns_.n_cols);
  const arma::vec factors = PowerOfTwoFactors(scales);
  arma::mat squares;
  ForEachBlock(N, columns_.n_cols, [&](arma::uword first, arma::uword count) {
    const arma::mat block(const_cast<double*>(columns_.colptr(first)), N, count, false, true);
    products.rows(first, first + count - 1) = block.t() * V;
    squares = arma::square(block.each_row() % factors.subvec(first, first + count - 1).t());
    // One dot product per column: a matrix-vector call per block would wake BLAS threads for
    // every block, which costs more than the block itself.
    for (arma::uword i = 0; i < count; ++i)
      weighted_squared_norms(first + i) = arma::dot(squares.col(i), w);
  });
  weighted_squared_norms /= arma::square(scales % factors);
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
  // Four rows per sweep keep the two sums in registers for four additions each; every entry
  // still adds the rows in their order.
  const arma::uword N = transposed_.n_cols;
  arma::uword n = 0;
  for (; n + 4 <= N; n += 4) {
    const double* __restrict x0 = transposed_.colptr(n);
    const double* __restrict x1 = transposed_.colptr(n + 1);
    const double* __restrict x2 = transposed_.colptr(n + 2);
    const double* __restrict x3 = transposed_.colptr(n + 3);
    const double r0 = r(n), r1 = r(n + 1), r2 = r(n + 2), r3 = r(n + 3);
    for (arma::uword j = 0; j < C; ++j) {
      sum[j] = (((sum[j] + x0[j] * x0[j]) + x1[j] * x1[j]) + x2[j] * x2[j]) + x3[j] * x3[j];
      fingerprint[j] =
          (((fingerprint[j] + r0 * x0[j]) + r1 * x1[j]) + r2 * x2[j]) + r3 * x3[j];
    }
  }
  for (; n < N; ++n) {
    const double* __restrict x = transposed_.colptr(n);
    const double weight = r(n);
    for (arma::uword j = 0; j < C; ++j) {
      sum[j] += x[j] * x[j];
      fingerprint[j] += weight * x[j];
    }
  }
  norms.set_size(C);
  for (arma::uword j = 0; j < C; ++j) {
    norms(j) = NormFromSumOfSquares(sums(j), [&] { return Column(j); });
  }
}

arma::mat RowMajorColumns::TransposeTimes(const arma::mat& V) const { return transposed_ * V; }

arma::vec RowMajorColumns::Column(arma::uword j) const { return transposed_.row(j).t(); }

void RowMajorColumns::WeightedProducts(const arma::mat& V, const arma::vec& w,
                                       const arma::vec& scales, arma::mat& products,
                                       arma::vec& weighted_squared_norms) const {
  // Blocks of whole rows, which lie in one piece: each adds its share of both results while it
  // is in cache.
  const arma::uword C = transposed_.n_rows, N = transposed_.n_cols;
  CheckProductSize(N, C, V);
  products.zeros(C, V.n_cols);
  weighted_squared_norms.zeros(C);
  const arma::vec factors = PowerOfTwoFactors(scales);
  ForEachBlock(C, N, [&](arma::uword first, arma::uword count) {
    const arma::mat block(const_cast<double*>(transposed_.colptr(first)), C, count, false, true);
    products += block * V.rows(first, first + count - 1);
    AddWeightedSquares(block, w.subvec(first, first + count - 1), factors, weighted_squared_norms);
  });
  weighted_squared_norms /= arma::square(scales % factors);
}

}  // namespace korvane
