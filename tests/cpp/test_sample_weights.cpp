// Sample weights: a weighted fit is the fit on the rows repeated as many times as their integer
// weights say (weight zero: the row left out), for both likelihoods, either bias setting and
// either mode search; weights that cannot count rows are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/row_scaled_columns.hpp"
#include "fixtures.hpp"

namespace {

using fixtures::RelativelyClose;
using korvane::Korvane;

// Row n of the basis, targets(n) and weights(n) belong together, so whatever selects or repeats
// rows must do it to the basis and the targets alike.
struct WeightedProblem {
  arma::mat basis;
  arma::vec targets;
  arma::vec weights;  // integers 0 to 3
};

// Targets from three of the columns: real ones with noise, or labels drawn from a logistic.
WeightedProblem Draw(korvane::Likelihood likelihood, arma::uword seed, arma::uword n,
                     arma::uword c) {
  // The seed fixes every draw below, so their order matters: basis, then noise or labels, then
  // weights. Reordering them changes the problem behind each seed.
  draws::Seed(seed);
  WeightedProblem p{draws::Normal(n, c), arma::vec(), arma::vec()};
  // The three columns are distinct only from c = 4 on, where they are 1, 2 and 3; with c = 15 they
  // are 1, 7 and 14.
  const arma::vec signal = 2.0 * p.basis.col(1) - 1.5 * p.basis.col(c / 2) + p.basis.col(c - 1);
  // Both kinds of target carry an offset of 0.5, which a fit without a bias has to leave
  // unexplained. A label is 1 where the uniform draw falls below the logistic of signal + 0.5.
  p.targets = likelihood == korvane::Gaussian
                  ? arma::vec(signal + 0.3 * draws::Normal(n) + 0.5)
                  : arma::conv_to<arma::vec>::from(draws::Uniform(n) <
                                                   1.0 / (1.0 + arma::exp(-signal - 0.5)));
  // Rounding down gives whole counts: a draw of 0.6 becomes 2.4 and so weight 2, and a draw below
  // 0.25 gives weight 0.
  p.weights = arma::floor(4 * draws::Uniform(n));
  return p;
}

// Row n repeated weights(n) times, in the order of the rows.
arma::uvec RepeatedRows(const arma::vec& weights) {
  // Weights {2, 0, 1} give rows {0, 0, 2}. The cast drops fractions, so this matches the weights
  // only when they are non-negative integers.
  std::vector<arma::uword> rows;
  for (arma::uword n = 0; n < weights.n_elem; ++n)
    rows.insert(rows.end(), static_cast<std::size_t>(weights(n)), n);
  return arma::uvec(rows);
}

TEST(SampleWeights, IntegerWeightsFitAsRepeatedRows) {
  struct Case {
    korvane::Likelihood likelihood;
    bool use_bias;
    korvane::ModeSearch search;
    arma::uword seed, n, c;
  };
  const std::vector<Case> cases = {
      {korvane::Gaussian, true, korvane::ModeSearch::QuasiNewton, 1, 60, 15},
      {korvane::Gaussian, false, korvane::ModeSearch::QuasiNewton, 2, 45, 30},
      {korvane::Bernoulli, true, korvane::ModeSearch::Newton, 3, 120, 12},
      {korvane::Bernoulli, false, korvane::ModeSearch::Newton, 4, 90, 20},
      {korvane::Bernoulli, true, korvane::ModeSearch::QuasiNewton, 5, 100, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const WeightedProblem p = Draw(c.likelihood, c.seed, c.n, c.c);
    // Without both a dropped and a repeated row, the comparison would not exercise what weights of
    // 0 and above 1 do.
    ASSERT_TRUE(arma::any(p.weights == 0) && arma::any(p.weights > 1));
    Korvane repeated(c.likelihood, 1000, c.use_bias, false, false, true, false, std::nullopt);
    repeated.mode_search = c.search;
    // Copied after the mode search is set, so the two estimators differ in their sample weights
    // alone.
    Korvane weighted = repeated;
    weighted.sample_weights = p.weights;

    const arma::uvec rows = RepeatedRows(p.weights);
    repeated.Inference(arma::mat(p.basis.rows(rows)), arma::vec(p.targets(rows)));
    weighted.Inference(p.basis, p.targets);

    ASSERT_EQ(weighted.status, 0);
    EXPECT_GE(weighted.relevant_idx.n_elem, 2u);
    EXPECT_EQ(weighted.n_iter, repeated.n_iter);
    // Asserted because the comparisons below go entry by entry: they mean something only if both
    // fits hold the same functions in the same order.
    ASSERT_TRUE(arma::all(weighted.relevant_idx == repeated.relevant_idx));
    // Rounding alone for a Gaussian fit; the mode searches' gradient tolerance for a binary one.
    const double tolerance = c.likelihood == korvane::Gaussian ? 1e-9 : 1e-6;
    EXPECT_TRUE(RelativelyClose(weighted.mean, repeated.mean, tolerance));
    EXPECT_TRUE(RelativelyClose(weighted.covariance, repeated.covariance, tolerance));
    // The precisions get a looser bound than the moments: 1e-6 for a Gaussian fit, 1e-3 for a
    // binary one.
    EXPECT_TRUE(RelativelyClose(weighted.alpha, repeated.alpha, 1e3 * tolerance));
    EXPECT_TRUE(RelativelyClose(weighted.log_marginal_likelihood_trace,
                                repeated.log_marginal_likelihood_trace, tolerance));
    if (c.likelihood == korvane::Gaussian)
      EXPECT_NEAR(weighted.beta, repeated.beta, 1e-9 * repeated.beta);
  }
}

TEST(SampleWeights, WeightsThatCannotCountRowsAreRefused) {
  const WeightedProblem p = Draw(korvane::Gaussian, 6, 10, 4);
  // Each vector breaks one rule and keeps those listed before it: nine ones fail by length alone,
  // and ten zeros are finite and non-negative but count no row.
  const std::vector<std::pair<arma::vec, std::string>> cases = {
      {arma::ones(9), "sample_weights must have one entry per row (got 9 for 10 rows)"},
      {arma::vec(10).fill(-1.0), "sample_weights must be finite and non-negative"},
      {arma::vec(10).fill(arma::datum::nan), "sample_weights must be finite and non-negative"},
      {arma::zeros(10), "sample_weights must not all be zero"},
  };
  for (const korvane::Likelihood likelihood : {korvane::Gaussian, korvane::Bernoulli}) {
    for (const auto& [weights, message] : cases) {
      Korvane estimator(likelihood, 100, true, false, false, true, false, std::nullopt);
      estimator.sample_weights = weights;
      // Ones are valid labels for the Bernoulli likelihood, so the weights are the only thing left
      // to refuse.
      const arma::vec targets = likelihood == korvane::Gaussian ? p.targets : arma::ones(10);
      EXPECT_THROW(
          {
            try {
              // EXPECT_THROW checks only the type of the exception, so the message is compared in
              // here and the exception thrown again for the outer check.
              estimator.Inference(p.basis, targets);
            } catch (const std::invalid_argument& error) {
              EXPECT_EQ(error.what(), message);
              throw;
            }
          },
          std::invalid_argument);
    }
  }
}

TEST(RowScaledColumns, AnswersAsTheScaledMatrixDoes) {
  const WeightedProblem p = Draw(korvane::Gaussian, 7, 30, 6);
  // Scaling rows by the square root makes squared sums count each row by its weight: a row of
  // weight 3 adds 3 times its square.
  const arma::vec row_scales = arma::sqrt(p.weights);
  const arma::mat scaled = p.basis.each_col() % row_scales;
  const korvane::ColumnMajorColumns plain(p.basis);
  const korvane::RowScaledColumns source(plain, p.weights);

  arma::vec norms, fingerprints, plain_norms, plain_fingerprints;
  source.MeasureColumns(norms, fingerprints);
  plain.MeasureColumns(plain_norms, plain_fingerprints);
  EXPECT_TRUE(RelativelyClose(norms, arma::sqrt(arma::sum(arma::square(scaled), 0)).t(), 1e-14));
  // Fingerprints are expected to be exactly those of the unscaled columns, unlike the norms, which
  // do follow the weights.
  EXPECT_TRUE(arma::all(fingerprints == plain_fingerprints));

  const arma::mat V = draws::Normal(30, 2);
  const arma::vec w = draws::Uniform(30);
  EXPECT_TRUE(RelativelyClose(source.TransposeTimes(V), scaled.t() * V, 1e-14));
  // An entry is a single product with no sum to round differently, so no tolerance is given.
  EXPECT_TRUE(RelativelyClose(source.Column(4), scaled.col(4), 0));
  const arma::vec scales = arma::linspace(0.5, 3.0, 6);
  arma::mat products;
  arma::vec weighted_squared_norms;
  // The scales divide only the squared norms, by their square; the products stay unscaled. Column
  // 3 has scale 2, so its squared norm is divided by 4. The weights w apply on top of the row
  // weights.
  source.WeightedProducts(V, w, scales, products, weighted_squared_norms);
  EXPECT_TRUE(RelativelyClose(products, scaled.t() * V, 1e-14));
  EXPECT_TRUE(RelativelyClose(weighted_squared_norms,
                              (arma::square(scaled).t() * w) / arma::square(scales), 1e-14));
}

}  // namespace

TEST(ColumnMajorColumns, MeasuresWeightedColumnsInOneReadToTheBitsOfTwo) {
  draws::Seed(11);
  arma::mat x = draws::Normal(100, 6);  // long enough for BLAS's own sums
  x.col(1) *= 1e200;                  // squares overflow unless brought near 1 first
  x.col(2) *= 1e-200;                 // and underflow
  x.col(3).zeros();
  const arma::vec w = draws::Uniform(100);
  const korvane::ColumnMajorColumns source(x);

  arma::vec norms, fingerprints, sums, two_norms, two_fingerprints, two_sums;
  source.MeasureWeightedColumns(w, norms, fingerprints, sums);
  // The qualified name bypasses the override and runs the base class version, whose results the
  // call above must match bit for bit.
  source.ColumnSource::MeasureWeightedColumns(w, two_norms, two_fingerprints, two_sums);
  EXPECT_TRUE(arma::all(norms == two_norms));
  EXPECT_TRUE(arma::all(fingerprints == two_fingerprints));
  EXPECT_TRUE(arma::all(sums == two_sums));

  // Column 3 is left out because its norm is zero and the ratios would be 0 / 0.
  for (const arma::uword j : {0u, 1u, 2u, 4u}) {
    SCOPED_TRACE(j);
    const double norm = arma::norm(x.col(j), 2);
    EXPECT_NEAR(norms(j) / norm, 1.0, 1e-14);
    // The sums are those of the column brought to unit norm, so the factors 1e200 and 1e-200
    // cancel out of them.
    EXPECT_NEAR(sums(j) / arma::dot(w, arma::square(x.col(j) / norm)), 1.0, 1e-14);
  }
  // An all-zero column must give exactly zero, not the NaN that dividing by its norm would
  // produce.
  EXPECT_EQ(sums(3), 0.0);
}
