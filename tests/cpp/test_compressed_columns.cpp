// The sparse column sources against the dense one on the same matrix, in both storage orders and
// both index widths: the same measures and products, identical results for identical columns,
// and arrays that would be read out of range refused before anything reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/column_source.hpp"
#include "engine/compressed_columns.hpp"
#include "engine/working_basis.hpp"
#include "fixtures.hpp"

namespace {

using korvane::ColumnSource;
using korvane::CompressedArrays;

// The compressed arrays of a dense matrix, by columns or by rows.
template <typename Index>
struct Compressed {
  std::vector<double> values;
  std::vector<Index> indices;
  // Starts with one 0, so slice i spans offsets[i] up to offsets[i + 1] and the array ends with
  // one more element than there are slices.
  std::vector<Index> offsets{0};

  Compressed(const arma::mat& x, bool by_columns) {
    // Transposing for row storage lets one loop serve both orders: the columns of slices are then
    // the rows of x, and p counts columns of x.
    const arma::mat slices = by_columns ? x : arma::mat(x.t());
    for (arma::uword i = 0; i < slices.n_cols; ++i) {
      for (arma::uword p = 0; p < slices.n_rows; ++p) {
        // Exact zeros are left out. Because p rises through the loop, the indices kept within a
        // slice are strictly increasing, the order the sources insist on.
        if (slices(p, i) == 0) continue;
        values.push_back(slices(p, i));
        indices.push_back(static_cast<Index>(p));
      }
      // Pushed after the inner loop even when the slice stored nothing, so an all-zero column
      // repeats the previous offset. For columns (5, 0), (0, 0), (0, 3) the offsets become 0, 1,
      // 1, 2.
      offsets.push_back(static_cast<Index>(values.size()));
    }
  }

  // Returns pointers into the three vectors, so this object must outlive the result and must not
  // grow while it is in use.
  CompressedArrays<Index> arrays() const {
    return {values.data(), indices.data(), offsets.data(), values.size()};
  }
};

// Calls check(name, source) with every sparse source over x.
template <typename Check>
void ForEachSparseSource(const arma::mat& x, Check check) {
  // Named locals rather than temporaries: arrays() points into them, and they have to stay alive
  // until the last check returns.
  const Compressed<std::int32_t> columns32(x, true), rows32(x, false);
  const Compressed<std::int64_t> columns64(x, true), rows64(x, false);
  check("CSC, 32-bit", korvane::CompressedColumns<std::int32_t>(columns32.arrays(), x.n_rows, x.n_cols));
  check("CSC, 64-bit", korvane::CompressedColumns<std::int64_t>(columns64.arrays(), x.n_rows, x.n_cols));
  // The shape is passed as that of x for rows too, not as that of the transposed slices.
  check("CSR, 32-bit", korvane::CompressedRows<std::int32_t>(rows32.arrays(), x.n_rows, x.n_cols));
  check("CSR, 64-bit", korvane::CompressedRows<std::int64_t>(rows64.arrays(), x.n_rows, x.n_cols));
}

// A sparse design: about one entry in five stored, an all-zero column, copies of column 2 and a
// power-of-two multiple of column 3.
arma::mat SparseDesign(arma::uword n_rows) {
  draws::Seed(11);
  arma::mat x = draws::Normal(n_rows, 19);
  // The comparison yields integers 0 and 1, which must be converted to double before they can
  // multiply x element by element.
  x %= arma::conv_to<arma::mat>::from(draws::Uniform(n_rows, 19) < 0.2);
  // Three fixed entries keep column 2 from being empty whatever the random mask removed. The tests
  // use 7 rows or more, so head(3) fits.
  x.col(2).head(3) = arma::vec{1.5, -2.0, 0.25};
  x.col(3)(n_rows - 1) = 7.0;
  x.col(6).zeros();
  // The copies are made after column 2 has its final values; made before the mask or the fixed
  // entries, they would no longer be identical.
  x.col(9) = x.col(2);
  x.col(17) = x.col(2);
  // Halving changes the exponent of a double and not its digits, so column 12 is a multiple of
  // column 3 without rounding.
  x.col(12) = 0.5 * x.col(3);
  return x;
}

TEST(CompressedColumns, AnswerAsTheDenseSourceDoes) {
  for (const arma::uword n_rows : {7u, 64u}) {
    const arma::mat x = SparseDesign(n_rows);
    const korvane::ColumnMajorColumns dense(x);
    arma::vec dense_norms, dense_fingerprints;
    dense.MeasureColumns(dense_norms, dense_fingerprints);
    draws::Seed(12);
    const arma::mat V = draws::Normal(n_rows, 3);
    const arma::vec w = draws::Uniform(n_rows);
    arma::vec scales = draws::Uniform(x.n_cols) + 0.5;
    // The copies of column 2 must also share its scale, or their scaled products could not be
    // compared bit for bit below.
    scales(9) = scales(17) = scales(2);
    arma::mat dense_products;
    arma::vec dense_weighted;
    dense.WeightedProducts(V, w, scales, dense_products, dense_weighted);

    ForEachSparseSource(x, [&](const std::string& name, const ColumnSource& source) {
      SCOPED_TRACE(name + ", N = " + std::to_string(n_rows));
      ASSERT_EQ(source.n_rows(), n_rows);
      ASSERT_EQ(source.n_cols(), x.n_cols);
      arma::vec norms, fingerprints;
      source.MeasureColumns(norms, fingerprints);
      EXPECT_TRUE(fixtures::RelativelyClose(norms, dense_norms, 1e-15));
      EXPECT_TRUE(fixtures::RelativelyClose(fingerprints, dense_fingerprints, 1e-14));
      // The reference here is Armadillo's own product rather than the dense source, so an error
      // common to both sources would still show.
      EXPECT_TRUE(fixtures::RelativelyClose(source.TransposeTimes(V), x.t() * V, 1e-14));
      // Reading a column back involves no arithmetic, so exact equality is required, including the
      // zeros that were not stored.
      for (arma::uword j = 0; j < x.n_cols; ++j) EXPECT_TRUE(arma::all(source.Column(j) == x.col(j)));
      arma::mat products;
      arma::vec weighted;
      source.WeightedProducts(V, w, scales, products, weighted);
      EXPECT_TRUE(fixtures::RelativelyClose(products, dense_products, 1e-14));
      EXPECT_TRUE(fixtures::RelativelyClose(weighted, dense_weighted, 1e-14));
      // Copies of a column: the same numbers, bit for bit.
      for (const arma::uword copy : {9u, 17u}) {
        EXPECT_EQ(norms(copy), norms(2));
        EXPECT_EQ(fingerprints(copy), fingerprints(2));
        EXPECT_TRUE(arma::all(products.row(copy) == products.row(2)));
        EXPECT_EQ(weighted(copy), weighted(2));
      }
      EXPECT_EQ(norms(6), 0.0);
      // Column indices run from 0 to 18 here, so x.n_cols = 19 is the first one past the end.
      EXPECT_THROW(source.Column(x.n_cols), std::out_of_range);
    });
  }
}

TEST(CompressedColumns, TheWorkingBasisFindsTheSameTwinsAsOnDenseColumns) {
  const arma::mat x = SparseDesign(30);
  const korvane::ColumnMajorColumns dense(x);
  const korvane::WorkingBasis expected(dense, true);
  ForEachSparseSource(x, [&](const std::string& name, const ColumnSource& source) {
    SCOPED_TRACE(name);
    const korvane::WorkingBasis basis(source, true);
    // Twins are found by comparing columns, so rounding that differed between copies could change
    // this list. Armadillo throws when the two lists differ in length, which also fails the test.
    EXPECT_TRUE(arma::all(basis.twins() == expected.twins()));
    EXPECT_TRUE(arma::all(basis.twin_originals() == expected.twin_originals()));
    EXPECT_TRUE(fixtures::RelativelyClose(basis.column_scales(), expected.column_scales(), 1e-15));
    EXPECT_TRUE(fixtures::RelativelyClose(basis.ColumnProducts(3), expected.ColumnProducts(3), 1e-14));
  });
}

TEST(CompressedColumns, ArraysThatWouldBeReadOutOfRangeAreRefused) {
  // Two columns of four rows; each case breaks one array.
  struct Case {
    std::vector<std::int64_t> indices, offsets;
    std::string message;
  };
  // Each case changes one number of a valid matrix with indices {0, 2, 1} and offsets {0, 2, 3}.
  // In turn: the first offset is not 0, the offsets fall from 2 to 1, the last offset exceeds the
  // 3 entries, a row index equals the length 4, and a row index is negative.
  const std::vector<Case> cases = {
      {{0, 2, 1}, {1, 2, 3}, "the index pointer of a sparse matrix must start at 0"},
      {{0, 2, 1}, {0, 2, 1}, "must not decrease, nor exceed the 3 stored entries (at column 1)"},
      {{0, 2, 1}, {0, 2, 4}, "must not decrease, nor exceed the 3 stored entries (at column 1)"},
      {{0, 4, 1}, {0, 2, 3}, "sparse index 4 in column 0 is out of range for a length of 4"},
      {{0, 2, -1}, {0, 2, 3}, "sparse index -1 in column 1 is out of range for a length of 4"},
  };
  const std::vector<double> values = {1.0, 2.0, 3.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CompressedArrays<std::int64_t> arrays{values.data(), c.indices.data(), c.offsets.data(),
                                                values.size()};
    try {
      korvane::CompressedColumns<std::int64_t> source(arrays, 4, 2);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // Looks for the message inside the text, so the exception may carry more words around it.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(CompressedColumns, UnsortedOrDuplicateIndicesAreFoundAndRefused) {
  const std::vector<double> values = {1.0, 2.0, 3.0};
  const std::vector<std::int32_t> offsets = {0, 2, 3};
  // Both index sets lie within the length 4, so nothing is read out of range. In the first, slice
  // 0 holds 2 then 0; in the second it holds 1 twice. The check reports this by returning false,
  // while the constructor turns it into an exception.
  for (const std::vector<std::int32_t>& indices :
       {std::vector<std::int32_t>{2, 0, 1}, std::vector<std::int32_t>{1, 1, 3}}) {
    const CompressedArrays<std::int32_t> arrays{values.data(), indices.data(), offsets.data(),
                                                values.size()};
    EXPECT_FALSE(korvane::CheckCompressedArrays(arrays, 2, 4, "row"));
    EXPECT_THROW(korvane::CompressedRows<std::int32_t>(arrays, 2, 4), std::invalid_argument);
  }
  // The fall from 2 to 1 is allowed because offset 2 puts them in different slices: order matters
  // within a slice, not across slices.
  const std::vector<std::int32_t> sorted = {0, 2, 1};
  EXPECT_TRUE(korvane::CheckCompressedArrays(
      CompressedArrays<std::int32_t>{values.data(), sorted.data(), offsets.data(), values.size()},
      2, 4, "row"));
}

}  // namespace
