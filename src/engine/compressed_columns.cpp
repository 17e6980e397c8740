// The sparse column sources: every product a sum over the stored entries, in storage order.
#include "engine/compressed_columns.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/column_measures.hpp"

namespace korvane {

namespace {

// Answers norms, fingerprints, weighted norms and products X' V for a sparse matrix by walking its
// stored entries, since absent entries add nothing to a sum. Both constructors validate the arrays
// first, and the later loops index them unchecked on the strength of that. Column storage finishes
// one column before starting the next. Row storage meets a column's entries scattered over the
// rows, so it adds into one accumulator per column and finishes these after the pass.
void CheckProductSize(arma::uword n_rows, arma::uword n_cols, const arma::mat& V) {
  // X' is n_cols x n_rows, so this demands that V have n_rows rows.
  arma::arma_assert_mul_size(n_cols, n_rows, V.n_rows, V.n_cols, "matrix multiplication");
}

[[noreturn]] void Refuse(const std::string& fault) { throw std::invalid_argument(fault); }

// Range faults throw inside the check; only a false return, in range but out of order, is refused
// here. Duplicates would spoil the squares: 2 and 3 stored at one position would add 4 + 9 = 13,
// not 25.
template <typename Index>
void RequireSorted(const CompressedArrays<Index>& arrays, arma::uword n_slices,
                   arma::uword slice_length, const char* slice_name) {
  if (!CheckCompressedArrays(arrays, n_slices, slice_length, slice_name))
    Refuse(std::string("the indices of every ") + slice_name +
           " of a sparse matrix must be sorted, without duplicates");
}

}  // namespace

template <typename Index>
bool CheckCompressedArrays(const CompressedArrays<Index>& arrays, arma::uword n_slices,
                           arma::uword slice_length, const char* slice_name) {
  const Index* offsets = arrays.offsets;
  // Read even when there are no slices, so offsets needs at least one entry.
  if (offsets[0] != 0) Refuse("the index pointer of a sparse matrix must start at 0");
  // Disorder does not end the scan: a range fault in a later slice must still throw.
  bool sorted = true;
  for (arma::uword i = 0; i < n_slices; ++i) {
    const Index begin = offsets[i], end = offsets[i + 1];
    // begin is 0 or an end already accepted, so an end that is not below it is non-negative and
    // the cast keeps its value. Testing this before the inner loop keeps p within the stored
    // entries.
    if (end < begin || static_cast<arma::uword>(end) > arrays.n_stored)
      Refuse("the index pointer of a sparse matrix must not decrease, nor exceed the " +
             std::to_string(arrays.n_stored) + " stored entries (at " + slice_name + " " +
             std::to_string(i) + ")");
    for (Index p = begin; p < end; ++p) {
      const Index index = arrays.indices[p];
      if (index < 0 || static_cast<arma::uword>(index) >= slice_length)
        Refuse("sparse index " + std::to_string(index) + " in " + slice_name + " " +
               std::to_string(i) + " is out of range for a length of " +
               std::to_string(slice_length));
      // Equal neighbours count as unsorted, so 2, 5, 5 gives false. The first entry of a slice is
      // not compared with the slice before, which may end higher.
      if (p > begin && index <= arrays.indices[p - 1]) sorted = false;
    }
  }
  return sorted;
}

// --- Column-compressed -------------------------------------------------------------------------

template <typename Index>
CompressedColumns<Index>::CompressedColumns(const CompressedArrays<Index>& arrays,
                                            arma::uword n_rows, arma::uword n_cols)
    : arrays_(arrays), n_rows_(n_rows), n_cols_(n_cols) {
  // Slices are columns here, so their indices are bounded by the row count; CompressedRows swaps
  // the two.
  RequireSorted(arrays_, n_cols_, n_rows_, "column");
}

template <typename Index>
void CompressedColumns<Index>::MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const {
  const arma::vec r = FingerprintWeights(n_rows_);
  norms.set_size(n_cols_);
  fingerprints.set_size(n_cols_);
  for (arma::uword j = 0; j < n_cols_; ++j) {
    double sum = 0, fingerprint = 0;
    for (Index p = arrays_.offsets[j]; p < arrays_.offsets[j + 1]; ++p) {
      const double x = arrays_.values[p];
      sum += x * x;
      fingerprint += r(arrays_.indices[p]) * x;
    }
    // The plain sum can leave the range of a double while the norm does not: 1e200 squares to
    // infinity. The callback builds the dense column only if the helper calls it.
    norms(j) = NormFromSumOfSquares(sum, [&] { return Column(j); });
    fingerprints(j) = fingerprint;
  }
}

// Walks the column's entries once per column of V. With 2 stored at row 0 and 3 at row 4, each
// product is 2 v[0] + 3 v[4]. The raw pointer has no bounds check, and products must already be C
// x k.
template <typename Index>
void CompressedColumns<Index>::ProductsOfColumn(arma::uword j, const arma::mat& V,
                                                arma::mat& products) const {
  for (arma::uword k = 0; k < V.n_cols; ++k) {
    const double* v = V.colptr(k);
    double sum = 0;
    for (Index p = arrays_.offsets[j]; p < arrays_.offsets[j + 1]; ++p)
      sum += arrays_.values[p] * v[arrays_.indices[p]];
    products(j, k) = sum;
  }
}

template <typename Index>
arma::mat CompressedColumns<Index>::TransposeTimes(const arma::mat& V) const {
  CheckProductSize(n_rows_, n_cols_, V);
  arma::mat products(n_cols_, V.n_cols);
  for (arma::uword j = 0; j < n_cols_; ++j) ProductsOfColumn(j, V, products);
  return products;
}

template <typename Index>
arma::vec CompressedColumns<Index>::Column(arma::uword j) const {
  if (j >= n_cols_) throw std::out_of_range("column index out of bounds");
  // Only stored positions are written below, so the rest must start at zero.
  arma::vec column(n_rows_, arma::fill::zeros);
  for (Index p = arrays_.offsets[j]; p < arrays_.offsets[j + 1]; ++p)
    column(arrays_.indices[p]) = arrays_.values[p];
  return column;
}

template <typename Index>
void CompressedColumns<Index>::WeightedProducts(const arma::mat& V, const arma::vec& w,
                                                const arma::vec& scales, arma::mat& products,
                                                arma::vec& weighted_squared_norms) const {
  CheckProductSize(n_rows_, n_cols_, V);
  CheckProductSize(n_rows_, n_cols_, w);
  const arma::vec factors = PowerOfTwoFactors(scales);
  // Reallocating products before V is read means the two must not be the same matrix.
  products.set_size(n_cols_, V.n_cols);
  weighted_squared_norms.set_size(n_cols_);
  for (arma::uword j = 0; j < n_cols_; ++j) {
    ProductsOfColumn(j, V, products);
    double sum = 0;
    for (Index p = arrays_.offsets[j]; p < arrays_.offsets[j + 1]; ++p) {
      // Scaling by a power of two changes only the exponent, barring overflow or underflow, so the
      // digits of x survive while its square is kept in range.
      const double x = arrays_.values[p] * factors(j);
      sum += w(arrays_.indices[p]) * x * x;
    }
    weighted_squared_norms(j) = sum;
  }
  // The factor cancels: for a value 6, scale 3 and a factor of, say, 0.25, 1.5^2 / 0.75^2 = 4 = (6
  // / 3)^2.
  weighted_squared_norms /= arma::square(scales % factors);
}

// --- Row-compressed ----------------------------------------------------------------------------

template <typename Index>
CompressedRows<Index>::CompressedRows(const CompressedArrays<Index>& arrays, arma::uword n_rows,
                                      arma::uword n_cols)
    : arrays_(arrays), n_rows_(n_rows), n_cols_(n_cols) {
  RequireSorted(arrays_, n_rows_, n_cols_, "row");
}

template <typename Index>
template <typename Visit>
void CompressedRows<Index>::ForEachEntry(Visit visit) const {
  for (arma::uword n = 0; n < n_rows_; ++n)
    for (Index p = arrays_.offsets[n]; p < arrays_.offsets[n + 1]; ++p)
      visit(n, static_cast<arma::uword>(arrays_.indices[p]), arrays_.values[p]);
}

template <typename Index>
void CompressedRows<Index>::MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const {
  const arma::vec r = FingerprintWeights(n_rows_);
  // A norm cannot be taken until the last row is read, so the squares gather here first.
  arma::vec sums(n_cols_, arma::fill::zeros);
  fingerprints.zeros(n_cols_);
  ForEachEntry([&](arma::uword n, arma::uword j, double x) {
    sums(j) += x * x;
    fingerprints(j) += r(n) * x;
  });
  norms.set_size(n_cols_);
  for (arma::uword j = 0; j < n_cols_; ++j)
    norms(j) = NormFromSumOfSquares(sums(j), [&] { return Column(j); });
}

// also_visit lets WeightedProducts sum its squares during the same pass over the entries.
template <typename Index>
template <typename AlsoVisit>
arma::mat CompressedRows<Index>::Products(const arma::mat& V, AlsoVisit also_visit) const {
  CheckProductSize(n_rows_, n_cols_, V);
  // Accumulated transposed, so that an entry adds to k neighbouring values.
  const arma::mat V_rows = V.t();
  // Column j becomes row j of the result. The zero fill also serves columns without entries, which
  // the pass does not touch.
  arma::mat transposed(V.n_cols, n_cols_, arma::fill::zeros);
  ForEachEntry([&](arma::uword n, arma::uword j, double x) {
    double* product = transposed.colptr(j);
    const double* v = V_rows.colptr(n);
    for (arma::uword k = 0; k < V.n_cols; ++k) product[k] += x * v[k];
    also_visit(n, j, x);
  });
  return transposed.t();
}

template <typename Index>
arma::mat CompressedRows<Index>::TransposeTimes(const arma::mat& V) const {
  return Products(V, [](arma::uword, arma::uword, double) {});
}

template <typename Index>
arma::vec CompressedRows<Index>::Column(arma::uword j) const {
  // This must precede the casts to Index below, which could wrap a large j onto a valid index.
  if (j >= n_cols_) throw std::out_of_range("column index out of bounds");
  arma::vec column(n_rows_, arma::fill::zeros);
  for (arma::uword n = 0; n < n_rows_; ++n) {
    const Index* begin = arrays_.indices + arrays_.offsets[n];
    const Index* end = arrays_.indices + arrays_.offsets[n + 1];
    // Relies on the sorted indices the constructor demanded. In a row holding columns 1, 4, 7, j =
    // 4 is found, while j = 5 lands on 7, fails the equality test and stays zero.
    const Index* found = std::lower_bound(begin, end, static_cast<Index>(j));
    if (found != end && *found == static_cast<Index>(j))
      column(n) = arrays_.values[found - arrays_.indices];
  }
  return column;
}

template <typename Index>
void CompressedRows<Index>::WeightedProducts(const arma::mat& V, const arma::vec& w,
                                             const arma::vec& scales, arma::mat& products,
                                             arma::vec& weighted_squared_norms) const {
  // Products checks V but knows nothing of w, which the visitor indexes by row.
  CheckProductSize(n_rows_, n_cols_, w);
  const arma::vec factors = PowerOfTwoFactors(scales);
  // Sized and zeroed before Products runs, because the visitor adds to it during that call.
  weighted_squared_norms.zeros(n_cols_);
  products = Products(V, [&](arma::uword n, arma::uword j, double x) {
    const double scaled = x * factors(j);
    weighted_squared_norms(j) += w(n) * scaled * scaled;
  });
  weighted_squared_norms /= arma::square(scales % factors);
}

// The template bodies live in this source and the header declares these instances extern, so
// another index type needs its own lines here and there.
template bool CheckCompressedArrays(const CompressedArrays<std::int32_t>&, arma::uword,
                                   arma::uword, const char*);
template bool CheckCompressedArrays(const CompressedArrays<std::int64_t>&, arma::uword,
                                   arma::uword, const char*);
template class CompressedColumns<std::int32_t>;
template class CompressedColumns<std::int64_t>;
template class CompressedRows<std::int32_t>;
template class CompressedRows<std::int64_t>;

}  // namespace korvane
