// The caller's candidate columns as a fit reads them: an abstract source answering a handful of
// whole-matrix questions, and the two in-memory sources over a dense buffer in either order.
#pragma once

#include <armadillo>

namespace korvane {

// The N x C matrix X of the caller's columns, unscaled and without a bias column. A fit touches
// X only through these calls; each one is a single round of work over all the columns, so an
// implementation may hold the columns elsewhere (another process, a cluster) and answer each
// call with one pass over its share of them. Calls come from the fitting thread, one at a time;
// an implementation must not change X during a fit. Products may round differently for identical
// columns at different positions (BLAS kernels treat the edges of their blocks differently);
// the working basis evens that out from the fingerprints.
class ColumnSource {
 public:
  virtual ~ColumnSource() = default;

  virtual arma::uword n_rows() const = 0;  // N
  virtual arma::uword n_cols() const = 0;  // C

  // In one pass: norms = the Euclidean norm of every column (C), computed without overflow or
  // underflow where the norm itself is representable, NaN for a column that holds a value that
  // is not finite, infinity for a column of finite values whose norm is not representable; and fingerprints = r' X (C) for a fixed vector r of the source's choosing
  // whose entries are not all alike. Both are computed the same way for every column, so that
  // identical columns get identical norms and fingerprints wherever they stand (distinct
  // columns practically never share both).
  virtual void MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const = 0;

  // X' V (C x k) for V of N x k; V's row count is the caller's to check.
  virtual arma::mat TransposeTimes(const arma::mat& V) const = 0;

  // Column j of X (N).
  virtual arma::vec Column(arma::uword j) const = 0;

  // products = X' V (C x k) and weighted_squared_norms(j) = sum_n w(n) (X(n, j) / scales(j))^2
  // (C), in one pass over X. The sums must stay in range for every column whose norm does: the
  // in-memory sources square each value times the power of two nearest its column's scale
  // (PowerOfTwoFactors) and divide the sum by the square of the scale times that power, which
  // gives the digits of the plain sum divided by the squared scale wherever that is in range.
  virtual void WeightedProducts(const arma::mat& V, const arma::vec& w, const arma::vec& scales,
                                arma::mat& products, arma::vec& weighted_squared_norms) const = 0;

  // MeasureColumns's norms and fingerprints, and the weighted squared norms that
  // WeightedProducts gives for row weights w (N) and the scales NormScale(norms(j)). By default
  // the two calls, two rounds; a source may answer in one, to the same bits.
  virtual void MeasureWeightedColumns(const arma::vec& w, arma::vec& norms,
                                      arma::vec& fingerprints,
                                      arma::vec& weighted_squared_norms) const;
};

// A column-major buffer of N x C doubles (an Armadillo matrix, a Fortran-ordered array), read
// in place and never written. The buffer must outlive the source.
class ColumnMajorColumns final : public ColumnSource {
 public:
  ColumnMajorColumns(const double* data, arma::uword n_rows, arma::uword n_cols);
  explicit ColumnMajorColumns(const arma::mat& matrix);

  arma::uword n_rows() const override { return columns_.n_rows; }
  arma::uword n_cols() const override { return columns_.n_cols; }
  void MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const override;
  arma::mat TransposeTimes(const arma::mat& V) const override;
  arma::vec Column(arma::uword j) const override;
  void WeightedProducts(const arma::mat& V, const arma::vec& w, const arma::vec& scales,
                        arma::mat& products, arma::vec& weighted_squared_norms) const override;
  // One read of each column: its weighted squares are summed while it is still in cache.
  void MeasureWeightedColumns(const arma::vec& w, arma::vec& norms, arma::vec& fingerprints,
                              arma::vec& weighted_squared_norms) const override;

 private:
  const arma::mat columns_;  // a view on the caller's buffer
};

// A row-major buffer of N x C doubles (a C-ordered array), read in place and never written. In
// column-major terms the buffer is X' (C x N), so X' V is an ordinary product and a column of X
// is a strided row of the buffer. The buffer must outlive the source.
class RowMajorColumns final : public ColumnSource {
 public:
  RowMajorColumns(const double* data, arma::uword n_rows, arma::uword n_cols);

  arma::uword n_rows() const override { return transposed_.n_cols; }
  arma::uword n_cols() const override { return transposed_.n_rows; }
  void MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const override;
  arma::mat TransposeTimes(const arma::mat& V) const override;
  arma::vec Column(arma::uword j) const override;
  void WeightedProducts(const arma::mat& V, const arma::vec& w, const arma::vec& scales,
                        arma::mat& products, arma::vec& weighted_squared_norms) const override;

 private:
  const arma::mat transposed_;  // X' (C x N), a view on the caller's buffer
};

}  // namespace korvane
