// A freshly constructed estimator: settings stored as given, no results yet.
#include <gtest/gtest.h>

#include "engine/korvane.hpp"

namespace {

TEST(Estimator, ConstructorStoresSettingsAndResultsStartEmpty) {
  // The five flags alternate between true and false, so swapping two neighbouring constructor
  // arguments would break an expectation.
  const korvane::Korvane est(korvane::Bernoulli, 17, true, false, true, false, true, 0.25);
  EXPECT_EQ(est.likelihood, korvane::Bernoulli);
  EXPECT_EQ(est.iterations, 17);
  EXPECT_TRUE(est.use_bias);
  EXPECT_FALSE(est.verbose);
  EXPECT_TRUE(est.prioritize_addition);
  EXPECT_FALSE(est.prioritize_deletion);
  EXPECT_TRUE(est.fixed_noise);
  // Asserted, not expected, because the next line dereferences the optional.
  ASSERT_TRUE(est.noise_std.has_value());
  EXPECT_EQ(*est.noise_std, 0.25);

  EXPECT_TRUE(est.relevant_idx.is_empty());
  EXPECT_TRUE(est.mean.is_empty());
  EXPECT_TRUE(est.alpha.is_empty());
  EXPECT_TRUE(est.log_marginal_likelihood_trace.is_empty());
  EXPECT_EQ(est.covariance.n_rows, 0u);
  EXPECT_EQ(est.covariance.n_cols, 0u);
}

TEST(Estimator, InvalidNoiseSettingsAreAcceptedAtConstruction) {
  // Noise is declared fixed but has no value, and the limit is negative. Construction only stores
  // settings; a negative limit is rejected later, by Inference.
  const korvane::Korvane est(korvane::Gaussian, -3, false, false, false, true, true, std::nullopt);
  EXPECT_FALSE(est.noise_std.has_value());
  EXPECT_EQ(est.iterations, -3);
}

}  // namespace
