// The rank-one updates of a binary-target fit leave S, Q and basis_phi alone: the fresh Laplace
// approximation after each action recomputes S and Q, and basis_phi belongs to Gaussian fits.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/korvane.hpp"
#include "fixtures.hpp"

namespace {

using korvane::Korvane;

// Starts a small Bernoulli fit, applies add, re-estimate and delete steps to its model state, and
// checks what each step leaves alone and what the later refresh recomputes. The struct bundles the
// estimator, the data and everything the estimator writes through references, so each test works
// on its own copy. The steps run on the state that Initialize filled, and UpdateAfterAction then
// replaces the statistics an addition left stale.
struct Fit {
  Korvane estimator{korvane::Bernoulli, 1000, false, false, false, true, false, std::nullopt};
  arma::mat basis;
  arma::vec targets;
  arma::vec basis_targets;
  Korvane::ModelState state;
  double log_marginal = 0;
  arma::vec gamma;
};

// Seeding here gives every test the same 60 by 8 problem, whichever tests ran before it.
Fit StartedFit() {
  draws::Seed(11);
  Fit fit;
  fit.basis = draws::Normal(60, 8);
  fit.basis.each_row() /= arma::sqrt(arma::sum(arma::square(fit.basis), 0));
  // Entries of a unit column of 60 rows are about 1/sqrt(60) = 0.13 in size, so noise of 0.05
  // flips only labels near the boundary. The comparison yields integers, hence the conversion to
  // 0.0 and 1.0.
  fit.targets = arma::conv_to<arma::vec>::from(fit.basis.col(2) - fit.basis.col(5) +
                                                   0.05 * draws::Normal(60) > 0);
  fit.basis_targets = fit.basis.t() * fit.targets;
  fit.state = fit.estimator.Initialize(fixtures::UnitColumns(fit.basis), fit.basis_targets, fit.targets,
                                       fit.log_marginal, fit.gamma);
  return fit;
}

TEST(BernoulliUpdates, StartingStateHasNoGaussianCachesAndNaNNoise) {
  const Fit fit = StartedFit();
  EXPECT_TRUE(std::isnan(fit.state.beta));
  EXPECT_TRUE(fit.state.basis_phi.is_empty());
  EXPECT_EQ(fit.state.laplace_weights.n_elem, fit.basis.n_rows);
}

TEST(BernoulliUpdates, LeaveSQAndBasisPhiUntouched) {
  Fit fit = StartedFit();
  const arma::uword start = fit.state.used(0);
  // Adding needs a column outside the model: 3, or 4 when the fit started from 3.
  const arma::uword other = start == 3 ? 4 : 3;
  int added = 0, deleted = 0, reestimated = 0;

  // A tolerance of 0.0 demands exact equality, so even a rounding-level update would fail.
  const auto expect_untouched = [&](const Korvane::ModelState& before) {
    EXPECT_TRUE(arma::approx_equal(fit.state.S, before.S, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(fit.state.Q, before.Q, "absdiff", 0.0));
    EXPECT_TRUE(fit.state.basis_phi.is_empty());
  };

  Korvane::ModelState before = fit.state;
  fit.estimator.AddBasisFunction(fit.state, other, 2.0, fixtures::UnitColumns(fit.basis), fit.basis.col(other));
  expect_untouched(before);
  ASSERT_EQ(fit.state.used.n_elem, 2u);

  before = fit.state;
  // Position 1 in the model, not column 1: the added function sits after the starting one.
  fit.estimator.ReestimateBasis(fit.state, 1, 5.0);
  expect_untouched(before);

  before = fit.state;
  // Delete takes both the position (0) and the column index (start).
  fit.estimator.PerformAction(fit.state, korvane::Delete, 0, start, 0.0, fixtures::UnitColumns(fit.basis),
                              fit.basis.col(start), added, deleted, reestimated);
  expect_untouched(before);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(fit.state.used.n_elem, 1u);
  EXPECT_EQ(fit.state.used(0), other);
}

TEST(BernoulliUpdates, PostActionUpdateRecomputesAndReportsTheChange) {
  Fit fit = StartedFit();
  const arma::uword other = fit.state.used(0) == 3 ? 4 : 3;
  fit.estimator.AddBasisFunction(fit.state, other, 2.0, fixtures::UnitColumns(fit.basis), fit.basis.col(other));

  // Saved first because UpdateAfterAction overwrites fit.log_marginal.
  const double previous = fit.log_marginal;
  double delta = 123.0;  // the prediction is replaced by the recomputed change
  int updates = 0;
  fit.estimator.UpdateAfterAction(fit.state, korvane::Add, fixtures::UnitColumns(fit.basis), fit.targets,
                                  fit.basis_targets, fit.log_marginal, fit.gamma, delta, updates);
  // The search restarts from the refreshed mu, so the two results agree only to tolerance, not bit
  // for bit.
  const Korvane::FullStatisticsResult fresh = fit.estimator.ComputeFullStatistics(
      fixtures::UnitColumns(fit.basis), fit.state.phi, fit.targets, fit.state.used, fit.state.basis_phi,
      fit.basis_targets, fit.state.mu, fit.state.alpha, fit.state.beta);
  EXPECT_EQ(updates, 1);
  EXPECT_NEAR(fit.log_marginal, fresh.log_marginal, 1e-8);
  EXPECT_NEAR(delta, fit.log_marginal - previous, 1e-12);
  EXPECT_NEAR(arma::norm(fit.state.S - fresh.S), 0.0, 1e-6);
  EXPECT_EQ(fit.gamma.n_elem, 2u);
}

}  // namespace
