// The working basis over both in-memory column sources: the products of the scaled columns with
// the bias appended, exactly equal results for identical columns wherever they stand, and the
// refusal of values that are not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/column_source.hpp"
#include "engine/working_basis.hpp"
#include "fixtures.hpp"

namespace {

using korvane::ColumnSource;
using korvane::WorkingBasis;

// Calls check(name, source) with a source over x in column-major order and one over a row-major
// copy of x.
template <typename Check>
void ForEachLayout(const arma::mat& x, Check check) {
  check("column-major", korvane::ColumnMajorColumns(x));
  const arma::mat transposed = x.t();  // x's row-major buffer
  check("row-major", korvane::RowMajorColumns(transposed.memptr(), x.n_rows, x.n_cols));
}

// The working basis written out: unit-norm columns, the ones column scaled last.
arma::mat DenseWorkingBasis(const arma::mat& x, bool use_bias) {
  arma::mat basis = use_bias ? arma::join_rows(x, arma::ones(x.n_rows)) : x;
  return fixtures::WithUnitColumns(basis);
}

// Every product of the working basis against `dense`, the working basis written out; `columns`
// are the columns whose values and products with the basis are compared.
void ExpectProductsOfDense(const WorkingBasis& basis, const arma::mat& dense, const arma::mat& V,
                           const arma::vec& w, std::initializer_list<arma::uword> columns) {
  EXPECT_TRUE(fixtures::RelativelyClose(basis.TransposeTimes(V), dense.t() * V, 1e-13));
  for (const arma::uword j : columns) {
    SCOPED_TRACE(j);
    EXPECT_TRUE(fixtures::RelativelyClose(basis.Column(j), dense.col(j), 1e-15));
    EXPECT_TRUE(
        fixtures::RelativelyClose(basis.ColumnProducts(j), dense.t() * dense.col(j), 1e-13));
  }
  // The same columns' products in one round, in the order asked for.
  const arma::uvec reversed = arma::reverse(arma::uvec(std::vector<arma::uword>(columns)));
  EXPECT_TRUE(fixtures::RelativelyClose(basis.ColumnProducts(reversed),
                                        dense.t() * dense.cols(reversed), 1e-13));
  arma::mat products;
  arma::vec weighted_norms;
  basis.WeightedProducts(V, w, products, weighted_norms);
  EXPECT_TRUE(fixtures::RelativelyClose(products, dense.t() * V, 1e-13));
  EXPECT_TRUE(fixtures::RelativelyClose(weighted_norms, arma::square(dense).t() * w, 1e-13));
}

// Columns of very different sizes, a scaled copy by a power of two and exact duplicates spread
// over the positions where BLAS kernels switch between block widths.
arma::mat DesignWithTwins(arma::uword n_rows) {
  draws::Seed(5);
  arma::mat x = draws::Normal(n_rows, 37);
  x.col(3) *= 1e3;
  for (const arma::uword j : {9u, 17u, 30u, 36u}) x.col(j) = x.col(2);
  x.col(21) = 4.0 * x.col(3);
  return x;
}

TEST(WorkingBasis, ProductsAreThoseOfTheScaledColumnsWithTheBiasLast) {
  for (const arma::uword n_rows : {5u, 64u, 301u}) {
    const arma::mat x = DesignWithTwins(n_rows);
    draws::Seed(6);
    const arma::mat V = draws::Normal(n_rows, 4);
    const arma::vec w = draws::Uniform(n_rows);
    for (const bool use_bias : {false, true}) {
      const arma::mat dense = DenseWorkingBasis(x, use_bias);
      ForEachLayout(x, [&](const std::string& name, const ColumnSource& source) {
        SCOPED_TRACE(name + ", N = " + std::to_string(n_rows) + (use_bias ? ", bias" : ""));
        const WorkingBasis basis(source, use_bias);
        ASSERT_EQ(basis.n_cols(), dense.n_cols);
        ExpectProductsOfDense(basis, dense, V, w, {0, 3, 21, dense.n_cols - 1});
        if (use_bias) EXPECT_DOUBLE_EQ(basis.column_scales()(x.n_cols), std::sqrt(n_rows));
      });
    }
  }
}

TEST(WorkingBasis, IdenticalColumnsGetIdenticalResultsWhereverTheyStand) {
  const arma::uvec copies_of_2 = {2, 9, 17, 30, 36};
  for (const arma::uword n_rows : {7u, 33u, 1001u}) {
    const arma::mat x = DesignWithTwins(n_rows);
    draws::Seed(7);
    const arma::mat V = draws::Normal(n_rows, 6);
    const arma::vec w = draws::Uniform(n_rows);
    ForEachLayout(x, [&](const std::string& name, const ColumnSource& source) {
      SCOPED_TRACE(name + ", N = " + std::to_string(n_rows));
      const WorkingBasis basis(source, true);
      const arma::mat single = basis.TransposeTimes(V.col(0));
      const arma::mat several = basis.TransposeTimes(V);
      arma::mat products;
      arma::vec weighted_norms;
      basis.WeightedProducts(V, w, products, weighted_norms);
      for (const arma::uword j : copies_of_2) {
        EXPECT_TRUE(arma::all(single.row(j) == single.row(2)));
        EXPECT_TRUE(arma::all(several.row(j) == several.row(2)));
        EXPECT_TRUE(arma::all(products.row(j) == products.row(2)));
        EXPECT_EQ(weighted_norms(j), weighted_norms(2));
        EXPECT_EQ(basis.column_scales()(j), basis.column_scales()(2));
      }
      // A power-of-two multiple is the same working column.
      EXPECT_TRUE(arma::all(several.row(21) == several.row(3)));
      EXPECT_TRUE(arma::all(basis.ColumnProducts(21) == basis.ColumnProducts(3)));
      const arma::uvec order = arma::sort_index(basis.twins());
      EXPECT_TRUE(arma::all(basis.twins()(order) == arma::uvec({9, 17, 21, 30, 36})));
      EXPECT_TRUE(arma::all(basis.twin_originals()(order) == arma::uvec({2, 2, 3, 2, 2})));
    });
  }
}

TEST(WorkingBasis, ValuesThatAreNotFiniteAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf, -inf}) {
    arma::mat x = DesignWithTwins(40);
    x(13, 30) = bad;
    ForEachLayout(x, [&](const std::string& name, const ColumnSource& source) {
      SCOPED_TRACE(name);
      try {
        const WorkingBasis basis(source, false);
        ADD_FAILURE() << "accepted " << bad;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "basis must contain only finite values");
      }
    });
  }
  // Finite values whose squares overflow are measured, not refused.
  arma::mat huge = DesignWithTwins(40);
  huge.col(5) *= 1e300;
  ForEachLayout(huge, [&](const std::string&, const ColumnSource& source) {
    const WorkingBasis basis(source, false);
    EXPECT_NEAR(basis.column_scales()(5) / 1e300, arma::norm(huge.col(5) / 1e300), 1e-12);
  });
}

TEST(WorkingBasis, AColumnsScaleChangesNoProduct) {
  // Scales whose squares overflow or fall below the normal range, and two that are safe.
  const arma::mat x = DesignWithTwins(41);
  draws::Seed(8);
  const arma::mat V = draws::Normal(41, 3);
  const arma::vec w = draws::Uniform(41);
  const arma::mat dense = DenseWorkingBasis(x, true);
  for (const double scale : {1e-300, 1e-160, 1e-3, 1e3, 1e160, 1e300}) {
    arma::mat scaled = x;
    scaled.col(5) *= scale;
    ForEachLayout(scaled, [&](const std::string& name, const ColumnSource& source) {
      SCOPED_TRACE(testing::Message() << name << ", scale " << scale);
      const WorkingBasis basis(source, true);
      EXPECT_NEAR(basis.column_scales()(5) / scale, arma::norm(x.col(5)), 1e-13);
      ExpectProductsOfDense(basis, dense, V, w, {5, 6});
    });
  }
}

TEST(WorkingBasis, AllZeroColumnKeepsScaleOne) {
  arma::mat x = DesignWithTwins(12);
  x.col(4).zeros();
  ForEachLayout(x, [&](const std::string&, const ColumnSource& source) {
    const WorkingBasis basis(source, true);
    EXPECT_EQ(basis.column_scales()(4), 1.0);
    EXPECT_TRUE(arma::all(basis.Column(4) == 0));
  });
}

}  // namespace
