// The noise re-estimation: its schedule, the cap, the threshold for recomputing the statistics,
// the deferral of a stop, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace {

using fixtures::FromScratch;
using fixtures::RelativelyClose;
using fixtures::Snapshot;
using korvane::Action;
using korvane::Korvane;

// Each test builds statistics from scratch at one precision, hands them to MaybeUpdateBeta through
// UpdateNoise, and compares the outcome with statistics built from scratch at the precision that
// should result. ResidualPrecision works out that precision apart from the estimator.
// ExpectStatisticsOf does the comparison: against the starting snapshot it shows that nothing
// moved, against a fresh one that everything was recomputed. The last test calls the method
// directly, because it must inspect the state after an exception.
const fixtures::Problem& NoisyProblem() {
  static const fixtures::Problem p = fixtures::MakeProblem(30, 6, {{1, 2.0}, {4, -1.5}}, 0.3, 5);
  return p;
}
const arma::uvec kUsed = {4, 1};
const arma::vec kAlpha = {0.5, 2.0};

// What the driver passes for one call, and what the call is to leave behind.
struct Call {
  Snapshot snap;
  int updates = 0;
  Action action;
};

// The snapshot and action arrive by value, so the caller's copies stay as they were and one
// starting snapshot can serve a whole table of cases.
Call UpdateNoise(const Korvane& estimator, const fixtures::Problem& p, Snapshot snap, int iteration,
         Action action) {
  // The count starts at 0, so a 1 afterwards means that this call recomputed the statistics.
  Call call{std::move(snap), 0, action};
  estimator.MaybeUpdateBeta(call.snap.state, fixtures::UnitColumns(p.basis), p.targets, p.basis_targets,
                            call.snap.log_marginal, call.snap.gamma, call.updates, iteration,
                            call.action);
  return call;
}

// The new precision from the residuals of the model, before any cap.
double ResidualPrecision(const fixtures::Problem& p, const Snapshot& snap) {
  const arma::vec residuals = p.targets - snap.state.phi * snap.state.mu;
  // The numerator is the number of targets less the sum of gamma: 30 targets and two gammas near 1
  // give about 28 over the squared residual norm. The residuals must not all be zero.
  return (p.targets.n_elem - arma::accu(snap.gamma)) / arma::dot(residuals, residuals);
}

// Beta is not compared here, so each caller checks it separately.
void ExpectStatisticsOf(const Snapshot& actual, const Snapshot& expected, double tolerance) {
  EXPECT_TRUE(RelativelyClose(actual.state.mu, expected.state.mu, tolerance));
  EXPECT_TRUE(RelativelyClose(actual.state.sigma, expected.state.sigma, tolerance));
  EXPECT_TRUE(RelativelyClose(actual.state.S, expected.state.S, tolerance));
  EXPECT_TRUE(RelativelyClose(actual.state.Q, expected.state.Q, tolerance));
  EXPECT_TRUE(RelativelyClose(actual.state.theta, expected.state.theta, tolerance));
  EXPECT_TRUE(RelativelyClose(actual.state.beta_basis_phi, expected.state.beta_basis_phi,
                              tolerance));
  EXPECT_TRUE(RelativelyClose(actual.gamma, expected.gamma, tolerance));
  // EXPECT_NEAR takes an absolute bound, so the tolerance is scaled by the size of the expected
  // value. Without std::abs a negative log marginal would give a negative bound that no difference
  // can meet.
  EXPECT_NEAR(actual.log_marginal, expected.log_marginal,
              tolerance * std::abs(expected.log_marginal));
}

TEST(NoiseUpdate, ReestimatesInTheFirstTenIterationsThenEveryFifthAndOnEveryStop) {
  struct Case {
    int iteration;
    Action action;
    bool reestimated;
  };
  // Iterations count from 0, so the first ten are 0 to 9, and later ones qualify when iteration +
  // 1 is a multiple of 5: 14, 19, 24. Iteration 12 appears twice: Delete leaves the noise alone
  // there, Stop re-estimates it.
  const std::vector<Case> cases = {
      {0, korvane::Reestimate, true},         {4, korvane::Add, true},
      {8, korvane::Delete, true},             {9, korvane::DeferredAddition, true},
      {10, korvane::Reestimate, false},       {11, korvane::Add, false},
      {12, korvane::Delete, false},           {13, korvane::DeferredAddition, false},
      {14, korvane::Add, true},               {15, korvane::Reestimate, false},
      {18, korvane::Delete, false},           {19, korvane::Delete, true},
      {24, korvane::Reestimate, true},        {12, korvane::Stop, true},
      {37, korvane::Stop, true},
  };
  const fixtures::Problem& p = NoisyProblem();
  const Korvane estimator = fixtures::GaussianEstimator(true);
  // Far from the noise level of the data, so that every re-estimation moves beta.
  const Snapshot before = FromScratch(estimator, p, kUsed, kAlpha, 1.0);
  const double new_beta = ResidualPrecision(p, before);
  // The starting beta is 1, whose logarithm is 0, so this is the size of the change in log beta.
  // It must be far above the 1e-6 threshold, or a due re-estimation would not recompute.
  ASSERT_GT(std::abs(std::log(new_beta)), 1.0);
  // Keeps the expected value below the cap, so that new_beta can be compared without clipping.
  ASSERT_LT(new_beta, 1e6 / arma::var(p.targets));
  const Snapshot after = FromScratch(estimator, p, kUsed, kAlpha, new_beta);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.iteration);
    SCOPED_TRACE(static_cast<int>(c.action));
    testing::internal::CaptureStdout();
    const Call call = UpdateNoise(estimator, p, before, c.iteration, c.action);
    // Pushes buffered C output into the capture before it is read.
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (!c.reestimated) {
      EXPECT_EQ(call.snap.state.beta, 1.0);
      EXPECT_EQ(call.updates, 0);
      EXPECT_EQ(call.action, c.action);
      EXPECT_EQ(printed, "");
      ExpectStatisticsOf(call.snap, before, 0.0);
      continue;
    }
    EXPECT_NEAR(call.snap.state.beta, new_beta, 1e-14 * new_beta);
    EXPECT_EQ(call.updates, 1);
    ExpectStatisticsOf(call.snap, after, 1e-12);
    const bool stop = c.action == korvane::Stop;
    // Only a stop is replaced: the statistics have just changed under it, so the decision has to
    // be made again. Other actions pass through unchanged.
    EXPECT_EQ(call.action, stop ? korvane::NoiseUpdate : c.action);
    EXPECT_EQ(printed, stop ? "Noise update (termination deferred)\n" : "");
  }
}

TEST(NoiseUpdate, PrecisionIsCappedAtAMillionOverTheTargetVariance) {
  const fixtures::Problem p = fixtures::MakeProblem(30, 6, {{1, 2.0}, {4, -1.5}}, 1e-4, 5);
  const Korvane estimator = fixtures::GaussianEstimator();
  const Snapshot before = FromScratch(estimator, p, {1, 4}, {1e-6, 1e-6}, 1e4);
  const double cap = 1e6 / arma::var(p.targets);
  // Makes sure the cap really decides the result, with a factor of 2 to spare.
  ASSERT_GT(ResidualPrecision(p, before), 2 * cap);
  const Call call = UpdateNoise(estimator, p, before, 3, korvane::Add);
  EXPECT_EQ(call.snap.state.beta, cap);
  EXPECT_EQ(call.updates, 1);
  ExpectStatisticsOf(call.snap, FromScratch(estimator, p, {1, 4}, {1e-6, 1e-6}, cap), 1e-10);
}

// Two precisions whose natural logarithms differ by exactly the threshold 1e-6 (found by search).
constexpr double kNewBeta = 0x1.0000000068a18p+0;
// Hexadecimal literals fix every bit. That matters because a single step in the last place crosses
// the threshold.
constexpr double kOldBetaAtThreshold = 0x1.ffffde72e31bp-1;

TEST(NoiseUpdate, ChangesOfAtMostTheThresholdStoreBetaWithoutRecomputing) {
  // The exact difference depends on how the platform's std::log rounds, so it is confirmed before
  // anything relies on it.
  ASSERT_EQ(std::log(kNewBeta) - std::log(kOldBetaAtThreshold), 1e-6);
  // The next double towards zero, which widens the gap by the smallest possible step.
  const double old_beta_beyond = std::nextafter(kOldBetaAtThreshold, 0.0);
  ASSERT_GT(std::log(kNewBeta) - std::log(old_beta_beyond), 1e-6);

  // N = 4, targets of squared norm 4, a zero posterior mean and gamma summing to 4 - 4 kNewBeta:
  // the residual estimate is 4 kNewBeta / 4 = kNewBeta exactly.
  fixtures::Problem p;
  // Both columns already have norm 1 (0.36 + 0.64 for the second), so scaling to unit columns
  // leaves them as they are.
  p.basis = arma::mat{{1, 0}, {0, 0.6}, {0, 0.8}, {0, 0}};
  // The mean is 0 and the variance 4/3, which puts the cap at 750000, far above kNewBeta.
  p.targets = {1, -1, 1, -1};
  p.basis_targets = p.basis.t() * p.targets;
  const Korvane quiet_estimator = fixtures::GaussianEstimator(false);
  for (const double old_beta : {kOldBetaAtThreshold, old_beta_beyond}) {
    const bool at_threshold = old_beta == kOldBetaAtThreshold;
    SCOPED_TRACE(at_threshold ? "at the threshold" : "beyond the threshold");
    Snapshot before = FromScratch(quiet_estimator, p, {0}, {1.0}, old_beta);
    // Must follow FromScratch, which computes its own mean. With mu at zero the residuals are the
    // targets themselves.
    before.state.mu.zeros();
    before.gamma = {4 - 4 * kNewBeta};
    // A marker value: it survives only if the statistics are not recomputed.
    before.log_marginal = 123.0;

    testing::internal::CaptureStdout();
    // Iteration 42 is past the first ten and 43 is no multiple of 5, so the stop alone makes the
    // re-estimation due.
    const Call call = UpdateNoise(quiet_estimator, p, before, 42, korvane::Stop);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(call.snap.state.beta, kNewBeta);
    if (at_threshold) {
      EXPECT_EQ(call.action, korvane::Stop);
      EXPECT_EQ(call.updates, 0);
      EXPECT_EQ(call.snap.log_marginal, 123.0);
      EXPECT_TRUE(arma::all(call.snap.state.mu == 0.0));
    } else {
      EXPECT_EQ(call.action, korvane::NoiseUpdate);
      EXPECT_EQ(call.updates, 1);
      // The planted mean, gamma and log marginal must all have been replaced by values that follow
      // from kNewBeta.
      ExpectStatisticsOf(call.snap, FromScratch(quiet_estimator, p, {0}, {1.0}, kNewBeta),
                         1e-12);
    }
  }
}

TEST(NoiseUpdate, FixedNoiseAndBinaryTargetsLeaveEverythingAlone) {
  const fixtures::Problem& p = NoisyProblem();
  struct Case {
    Korvane estimator;
    bool throws;
  };
  const std::vector<Case> cases = {
      {fixtures::GaussianEstimator(false, true, 1.0), false},
      {Korvane(korvane::Bernoulli, 10, false, false, false, true, false, std::nullopt), true},
  };
  const Snapshot before = FromScratch(fixtures::GaussianEstimator(), p, kUsed, kAlpha, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throws ? "Bernoulli" : "fixed noise");
    Snapshot snap = before;
    int updates = 0;
    Action action = korvane::Stop;
    // Works on locals captured by reference instead of going through UpdateNoise, whose returned
    // copy would be lost when the call throws. Iteration 0 with a stop would otherwise be due for
    // re-estimation.
    const auto call = [&] {
      c.estimator.MaybeUpdateBeta(snap.state, fixtures::UnitColumns(p.basis), p.targets, p.basis_targets,
                                  snap.log_marginal, snap.gamma, updates, 0, action);
    };
    if (c.throws) {
      try {
        call();
        ADD_FAILURE() << "no exception";
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "MaybeUpdateBeta called for non-Gaussian likelihood");
      }
    } else {
      call();
    }
    // These checks also run after the exception, so the refusal has to come before any argument is
    // modified.
    EXPECT_EQ(snap.state.beta, 1.0);
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(action, korvane::Stop);
    ExpectStatisticsOf(snap, before, 0.0);
  }
}

}  // namespace
