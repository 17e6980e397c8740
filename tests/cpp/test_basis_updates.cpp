// Gaussian rank-one updates and the refresh after them: each model-changing action agrees with
// the model recomputed from scratch and gains exactly its predicted change; the others do nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace {

using fixtures::FromScratch;
using fixtures::RelativelyClose;
using fixtures::Snapshot;
using korvane::Action;
using korvane::Korvane;

// Targets from columns 1, 4 and 6; column 7 is in the model although it explains nothing.
const fixtures::Problem& SharedProblem() {
  // Built at the first call and shared by the tests, which only read it; the reference stays valid
  // for the rest of the run.
  static const fixtures::Problem p =
      fixtures::MakeProblem(30, 9, {{1, 2.0}, {4, -1.5}, {6, 1.0}}, 0.3, 13);
  return p;
}
const arma::uvec kUsed = {4, 7, 1};
const arma::vec kAlpha = {0.3, 2.0, 40.0};
constexpr double kBeta = 9.0;

// The three tallies that PerformAction raises, compared together.
struct Counters {
  int added = 0, deleted = 0, reestimated = 0;
  bool operator==(const Counters& o) const {
    return added == o.added && deleted == o.deleted && reestimated == o.reestimated;
  }
};

// One iteration's PerformAction and UpdateAfterAction, as the driver makes them.
void Apply(const Korvane& estimator, Snapshot& snap, Action action, arma::uword candidate,
           double new_alpha, double delta_log_marginal, Counters& counters, int& updates) {
  const fixtures::Problem& p = SharedProblem();
  // PerformAction takes both the place in the model and the column index. Column 1 is found at
  // position 2 of {4, 7, 1}; a column about to be added is not found, and 0 is passed because
  // reading position(0) of an empty result would be out of bounds.
  const arma::uvec position = arma::find(snap.state.used == candidate, 1);
  estimator.PerformAction(snap.state, action, position.is_empty() ? 0 : position(0), candidate,
                          new_alpha, fixtures::UnitColumns(p.basis), p.basis.col(candidate), counters.added,
                          counters.deleted, counters.reestimated);
  // Must follow PerformAction, since it refreshes what depends on the changed model and adds the
  // predicted change to the log marginal likelihood.
  estimator.UpdateAfterAction(snap.state, action, fixtures::UnitColumns(p.basis), p.targets, p.basis_targets,
                              snap.log_marginal, snap.gamma, delta_log_marginal, updates);
}

// What one action must leave behind, including the order of the model's functions.
struct ActionCase {
  Action action;
  arma::uword candidate;
  arma::uvec used_after;
  Counters counters_after;
};

TEST(BasisUpdates, EachActionMatchesTheModelRecomputedFromScratch) {
  const fixtures::Problem& p = SharedProblem();
  const Korvane estimator = fixtures::GaussianEstimator();
  // An added function goes to the end, a deleted one closes its gap without reordering the others,
  // and a re-estimated one keeps its place.
  const std::vector<ActionCase> cases = {
      {korvane::Reestimate, 1, {4, 7, 1}, {0, 0, 1}},
      {korvane::Add, 6, {4, 7, 1, 6}, {1, 0, 0}},
      {korvane::Delete, 7, {4, 1}, {0, 1, 0}},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    Snapshot snap = FromScratch(estimator, p, kUsed, kAlpha, kBeta);
    const fixtures::Proposals proposals = fixtures::EvaluateAll(estimator, snap.state);
    // The predicted gain belongs to the action that the evaluations chose, so the comparison below
    // means something only if that is the action being tested.
    ASSERT_EQ(proposals.actions(c.candidate), c.action);
    const double predicted = proposals.delta_ml(c.candidate);
    ASSERT_GT(predicted, 1e-3) << "the fixture should make the action worth something";
    // The precision s^2 / theta is the one for which the gain of adding or re-estimating is
    // predicted; any other value would break the match between predicted and achieved change. For
    // the deletion it does not reach the expected model, as column 7 is gone from it.
    const double new_alpha =
        std::pow(snap.state.s(c.candidate), 2) / snap.state.theta(c.candidate);

    // Saved now because Apply overwrites the value in the snapshot.
    const double log_marginal_before = snap.log_marginal;
    Counters counters;
    int updates = 0;
    Apply(estimator, snap, c.action, c.candidate, new_alpha, predicted, counters, updates);
    EXPECT_TRUE(counters == c.counters_after);
    EXPECT_EQ(updates, 1);

    // The model the action should have produced, in model order.
    ASSERT_TRUE(arma::all(snap.state.used == c.used_after));
    arma::vec alpha_after(c.used_after.n_elem);
    // The touched function gets the new precision and the others keep theirs, looked up by column
    // index because positions may have moved. Deleting column 7 gives {0.3, 40.0} for {4, 1};
    // adding column 6 gives {0.3, 2.0, 40.0, new_alpha}.
    for (arma::uword k = 0; k < c.used_after.n_elem; ++k)
      alpha_after(k) = c.used_after(k) == c.candidate
                           ? new_alpha
                           : kAlpha(arma::as_scalar(arma::find(kUsed == c.used_after(k))));
    // Precisions are copied or assigned, not computed by the update, so they must match without
    // tolerance.
    EXPECT_TRUE(arma::approx_equal(snap.state.alpha, alpha_after, "absdiff", 0));

    // The reference is computed directly for the final model with the same noise precision, and so
    // owes nothing to the rank-one formulas.
    const Snapshot expected = FromScratch(estimator, p, c.used_after, alpha_after, kBeta);
    const Korvane::ModelState& s = snap.state;
    const Korvane::ModelState& e = expected.state;
    EXPECT_TRUE(RelativelyClose(s.mu, e.mu, 1e-8));
    EXPECT_TRUE(RelativelyClose(s.sigma, e.sigma, 1e-8));
    EXPECT_TRUE(RelativelyClose(s.S, e.S, 1e-8));
    EXPECT_TRUE(RelativelyClose(s.Q, e.Q, 1e-8));
    EXPECT_TRUE(RelativelyClose(s.s, e.s, 1e-8));
    EXPECT_TRUE(RelativelyClose(s.q, e.q, 1e-8));
    EXPECT_TRUE(RelativelyClose(s.theta, e.theta, 1e-8));
    EXPECT_TRUE(RelativelyClose(snap.gamma, expected.gamma, 1e-8));
    // The model's columns are copies of basis columns and must match exactly, whereas the inner
    // products below may round differently when computed one column at a time.
    EXPECT_TRUE(arma::approx_equal(s.phi, e.phi, "absdiff", 0));
    EXPECT_TRUE(RelativelyClose(s.basis_phi, e.basis_phi, 1e-12));
    // The scaled cache must stay in step with basis_phi; an update that changed only one of them
    // would fail here.
    EXPECT_TRUE(arma::approx_equal(s.beta_basis_phi, kBeta * s.basis_phi, "absdiff", 0));
    EXPECT_NEAR(snap.log_marginal, expected.log_marginal, 1e-8 * std::abs(expected.log_marginal));
    // The tolerance is relative to the prediction, which is why the prediction has to be clearly
    // positive.
    EXPECT_NEAR(snap.log_marginal - log_marginal_before, predicted, 1e-8 * predicted);
  }
}

TEST(BasisUpdates, AddingThenDeletingAFunctionRestoresTheModel) {
  const fixtures::Problem& p = SharedProblem();
  const Korvane estimator = fixtures::GaussianEstimator();
  const Snapshot before = FromScratch(estimator, p, kUsed, kAlpha, kBeta);
  // Column 0 plays no part in the targets and column 6 does, so the round trip is tried with a
  // useless and with a useful function.
  for (const arma::uword candidate : {0u, 6u}) {
    SCOPED_TRACE(candidate);
    Snapshot snap = before;
    Counters counters;
    int updates = 0;
    Apply(estimator, snap, korvane::Add, candidate, 1.5, 0.0, counters, updates);
    // After the addition the function is last in the model, and Apply looks up that new position
    // before deleting. The zero precision has no effect on the result of a deletion.
    Apply(estimator, snap, korvane::Delete, candidate, 0.0, 0.0, counters, updates);
    const Korvane::ModelState& s = snap.state;
    const Korvane::ModelState& b = before.state;
    EXPECT_TRUE(arma::all(s.used == b.used));
    EXPECT_TRUE(arma::approx_equal(s.alpha, b.alpha, "absdiff", 0));
    EXPECT_TRUE(arma::approx_equal(s.phi, b.phi, "absdiff", 0));
    // Removing the column that was just appended leaves the earlier ones as they were, so these
    // matrices return exactly. The posterior and its statistics went through arithmetic in both
    // directions and return only up to rounding.
    EXPECT_TRUE(arma::approx_equal(s.basis_phi, b.basis_phi, "absdiff", 0));
    EXPECT_TRUE(RelativelyClose(s.sigma, b.sigma, 1e-10));
    EXPECT_TRUE(RelativelyClose(s.mu, b.mu, 1e-10));
    EXPECT_TRUE(RelativelyClose(s.S, b.S, 1e-10));
    EXPECT_TRUE(RelativelyClose(s.Q, b.Q, 1e-10));
    EXPECT_TRUE(counters == (Counters{1, 1, 0}));
  }
}

TEST(BasisUpdates, OnlyAStrictDecreaseIsWarnedAboutAndEveryChangeIsAdded) {
  const fixtures::Problem& p = SharedProblem();
  const Korvane estimator = fixtures::GaussianEstimator();
  const Snapshot before = FromScratch(estimator, p, kUsed, kAlpha, kBeta);
  struct Case {
    double delta;
    std::string printed;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Only a value strictly below zero warns. NaN compares false with everything, so it passes
  // silently, but it still has to reach the log marginal likelihood.
  for (const Case& c : {Case{-0.25, "WARNING: decrease in log likelihood! (-0.250000)\n"},
                        Case{0.0, ""}, Case{nan, ""}, Case{1e-7, ""}}) {
    SCOPED_TRACE(c.delta);
    Snapshot snap = before;
    Counters counters;
    int updates = 0;
    testing::internal::CaptureStdout();
    // The change is made up and has nothing to do with this re-estimate: a Gaussian fit adds the
    // figure it is given instead of recomputing the likelihood.
    Apply(estimator, snap, korvane::Reestimate, 1, 3.0, c.delta, counters, updates);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(updates, 1);
    // NaN is not equal to itself, so an equality check could not confirm it.
    if (std::isnan(c.delta))
      EXPECT_TRUE(std::isnan(snap.log_marginal));
    else
      EXPECT_EQ(snap.log_marginal, before.log_marginal + c.delta);
  }
}

// Every member of the state, bit for bit.
void ExpectIdentical(const Korvane::ModelState& a, const Korvane::ModelState& b) {
  // A tolerance of 0 turns the approximate comparison into an exact one.
  const auto same = [](const arma::mat& x, const arma::mat& y) {
    return arma::size(x) == arma::size(y) && arma::approx_equal(x, y, "absdiff", 0);
  };
  EXPECT_TRUE(same(a.alpha, b.alpha) && same(a.sigma, b.sigma) && same(a.mu, b.mu));
  EXPECT_TRUE(same(a.S, b.S) && same(a.Q, b.Q) && same(a.s, b.s) && same(a.q, b.q));
  EXPECT_TRUE(same(a.theta, b.theta) && same(a.phi, b.phi) && same(a.basis_phi, b.basis_phi));
  EXPECT_TRUE(same(a.beta_basis_phi, b.beta_basis_phi) && a.beta == b.beta);
  EXPECT_TRUE(arma::all(a.used == b.used));
  // These models never defer an addition, so the lists must be empty and not merely equal.
  EXPECT_TRUE(a.deferral_partners.is_empty() && b.deferral_partners.is_empty());
}

TEST(BasisUpdates, ActionsThatChangeNoModelTouchNothing) {
  const fixtures::Problem& p = SharedProblem();
  const Korvane estimator = fixtures::GaussianEstimator();
  const Snapshot before = FromScratch(estimator, p, kUsed, kAlpha, kBeta);
  // The actions that are left out, adding, deleting and re-estimating, are those that change the
  // model.
  for (const Action action :
       {korvane::NoAction, korvane::Stop, korvane::NoiseUpdate, korvane::DeferredAddition}) {
    SCOPED_TRACE(static_cast<int>(action));
    Snapshot snap = before;
    Counters counters;
    int updates = 0;
    testing::internal::CaptureStdout();
    // A negative predicted change would print a warning if the update ran.
    Apply(estimator, snap, action, 6, 1.5, -0.5, counters, updates);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(counters == Counters{});
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(snap.log_marginal, before.log_marginal);
    EXPECT_TRUE(arma::approx_equal(snap.gamma, before.gamma, "absdiff", 0));
    ExpectIdentical(snap.state, before.state);
  }
}

TEST(BasisUpdates, ReestimatingToTheCurrentPrecisionChangesNothing) {
  const fixtures::Problem& p = SharedProblem();
  const Korvane estimator = fixtures::GaussianEstimator();
  const Snapshot before = FromScratch(estimator, p, kUsed, kAlpha, kBeta);
  Snapshot snap = before;
  // The 1 is a position in the model, that of column 7, whose precision is already 2.0. The
  // difference between new and old precision is then 0, so a formula that divides by it has to be
  // avoided or skipped for the state to stay bit for bit the same.
  estimator.ReestimateBasis(snap.state, 1, kAlpha(1));
  ExpectIdentical(snap.state, before.state);
}

}  // namespace
