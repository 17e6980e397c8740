// Which candidates the three evaluations propose, on hand-built states that sit exactly on the
// relevance threshold, carry NaN relevance, hold one function, list deferred candidates or have
// a sparsity at rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "engine/korvane.hpp"

namespace {

using korvane::Korvane;

// Relevance has to exceed this value to count: a candidate exactly at it is deleted if it is in
// the model and ignored if it is not.
constexpr double kThreshold = 1e-12;
const double kJustAbove = std::nextafter(kThreshold, 1.0);
// Stands for a relevance that could not be computed; comparisons with it are false, whichever way
// they are written.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values an evaluation must leave alone where it proposes nothing.
constexpr double kUntouchedGain = 7.25;
constexpr arma::sword kUntouchedCode = 99;

// Four candidates with benign factors; the case decides the model and the relevance.
Korvane::ModelState HandBuiltState(const arma::uvec& used, const arma::vec& theta,
                                   const arma::uvec& deferred) {
  Korvane::ModelState state;
  state.used = used;
  // Differs from s^2 / theta = 2 * 2 / 1 = 4, so that re-estimating a function with relevance 1
  // has a nonzero gain.
  state.alpha = arma::vec(used.n_elem).fill(1.5);
  state.S = state.s = arma::vec(4).fill(2.0);
  state.Q = state.q = arma::vec(4).fill(3.0);
  state.theta = theta;
  state.deferred_candidates = deferred;
  // Gives each deferred candidate a partner that is in the model, which keeps the two lists
  // equally long.
  state.deferral_partners = arma::uvec(deferred.n_elem).fill(used(0));
  return state;
}

struct SelectionCase {
  const char* name;
  arma::uvec used;
  arma::vec theta;
  arma::uvec deferred;
  std::vector<korvane::Action> expected;  // per candidate; NoAction: no evaluation writes it
};

TEST(CandidateSelection, ProposalsFollowRelevanceMembershipAndDeferral) {
  using korvane::Add;
  using korvane::Delete;
  using korvane::NoAction;
  using korvane::Reestimate;
  // In the first case candidates 0 and 2 are exactly at the threshold: 0 is in the model and is
  // deleted, 2 is outside and ignored. Just above it, 1 is re-estimated and 3 added. A NaN
  // candidate gets no proposal inside or outside the model. Function 2 in the third case has
  // relevance -3 but is the last one, and deleting it would empty the model. Being listed twice
  // bars candidate 3 just as being listed once bars candidate 1.
  const std::vector<SelectionCase> cases = {
      {"relevance exactly at and just above the threshold", {0, 1},
       {kThreshold, kJustAbove, kThreshold, kJustAbove}, {},
       {Delete, Reestimate, NoAction, Add}},
      {"NaN relevance", {0, 1}, {kNaN, 1.0, kNaN, 1.0}, {}, {NoAction, Reestimate, NoAction, Add}},
      {"the only function is never deleted", {2}, {1.0, 1.0, -3.0, kThreshold}, {},
       {Add, Add, NoAction, NoAction}},
      {"deferred once or twice", {0}, {1.0, 1.0, 1.0, 1.0}, {3, 1, 3},
       {Reestimate, NoAction, Add, NoAction}},
      {"every candidate in the model", {3, 1, 0, 2}, {1.0, 1.0, 1.0, 1.0}, {},
       {Reestimate, Reestimate, Reestimate, Reestimate}},
  };
  using Evaluation = void (Korvane::*)(const Korvane::ModelState&, arma::vec&,
                                       arma::Col<arma::sword>&) const;
  // Pointers to the three methods, which share one signature, so that a single loop can run each
  // of them against the same table.
  const std::vector<std::pair<korvane::Action, Evaluation>> evaluations = {
      {Reestimate, &Korvane::EvaluateReestimates},
      {Delete, &Korvane::EvaluateDeletions},
      {Add, &Korvane::EvaluateAdditions},
  };
  const Korvane estimator(korvane::Gaussian, 10, false, false, false, true, false, std::nullopt);
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Korvane::ModelState state = HandBuiltState(c.used, c.theta, c.deferred);
    // Each evaluation on its own, so that none can hide another's proposal by overwriting it.
    for (const auto& [action, evaluate] : evaluations) {
      SCOPED_TRACE(static_cast<int>(action));
      arma::vec delta_ml = arma::vec(4).fill(kUntouchedGain);
      arma::Col<arma::sword> actions = arma::Col<arma::sword>(4).fill(kUntouchedCode);
      (estimator.*evaluate)(state, delta_ml, actions);
      // A candidate that belongs to another evaluation must keep both sentinels: writing a gain
      // without an action, or the reverse, is also a failure.
      for (arma::uword b = 0; b < 4; ++b) {
        if (c.expected[b] == action) {
          EXPECT_EQ(actions(b), action) << "candidate " << b;
          EXPECT_NE(delta_ml(b), kUntouchedGain) << "candidate " << b;
        } else {
          EXPECT_EQ(actions(b), kUntouchedCode) << "candidate " << b;
          EXPECT_EQ(delta_ml(b), kUntouchedGain) << "candidate " << b;
        }
      }
    }
  }
}

// A sparsity below sqrt(epsilon) of the candidate's own is rounding beside it: the column lies in
// the span of the model's other columns, and neither its addition nor, in the model, its
// deletion is proposed; just above, both are.
TEST(CandidateSelection, SparsityAtRoundingProposesNeitherAdditionNorDeletion) {
  const double own = 100.0;
  const double distinguishable = std::sqrt(std::numeric_limits<double>::epsilon()) * own;
  const double below = 0.5 * distinguishable, above = 2.0 * distinguishable;
  for (const korvane::Likelihood likelihood : {korvane::Gaussian, korvane::Bernoulli}) {
    SCOPED_TRACE(static_cast<int>(likelihood));
    const Korvane estimator(likelihood, 10, false, false, false, true, false, std::nullopt);
    Korvane::ModelState state;
    state.used = {0, 1, 4};  // 0 and 1 worth deleting, 2 and 3 worth adding, 4 kept
    state.alpha = {1.5, 1.5, 1.5};
    state.beta = own;  // a Gaussian fit's own sparsity of every (unit-norm) column
    state.lone_S = arma::vec(5).fill(own);
    // The in-model functions' sparsity without them (s), the candidates' (S).
    state.S = state.s = {below, above, below, above, 2.0};
    state.Q = state.q = arma::vec(5).fill(1e-3);
    state.theta = {-1.0, -1.0, 1.0, 1.0, 1.0};
    arma::vec delta_ml = arma::vec(5).fill(kUntouchedGain);
    arma::Col<arma::sword> actions = arma::Col<arma::sword>(5).fill(kUntouchedCode);
    estimator.EvaluateDeletions(state, delta_ml, actions);
    estimator.EvaluateAdditions(state, delta_ml, actions);
    const std::vector<arma::sword> expected = {kUntouchedCode, korvane::Delete, kUntouchedCode,
                                               korvane::Add, kUntouchedCode};
    for (arma::uword b = 0; b < 5; ++b) {
      EXPECT_EQ(actions(b), expected[b]) << "candidate " << b;
      EXPECT_EQ(delta_ml(b) == kUntouchedGain, expected[b] == kUntouchedCode) << "candidate " << b;
    }
  }
}

TEST(CandidateSelection, ReestimatingToTheCurrentPrecisionGainsExactlyNothing) {
  struct Case {
    double alpha, s, theta;  // chosen so that s^2 / theta == alpha exactly
  };
  const Korvane estimator(korvane::Gaussian, 10, false, false, false, true, false, std::nullopt);
  // The numbers are exact in binary: 2 * 2 / 2 = 2, 3 * 3 / 18 = 0.5 and 4 * 4 / 0.5 = 32. The
  // best precision then equals the current one and no rounding can leave a tiny gain.
  for (const Case& c : {Case{2.0, 2.0, 2.0}, Case{0.5, 3.0, 18.0}, Case{32.0, 4.0, 0.5}}) {
    Korvane::ModelState state = HandBuiltState({1}, {0.3, c.theta, 0.3, 0.3}, {});
    // alpha is indexed by position in the model and s by candidate, so function 1, the only one in
    // the model, has its precision at 0 and its factor at 1.
    state.alpha(0) = c.alpha;
    state.s(1) = c.s;
    ASSERT_EQ(c.s * c.s / c.theta, c.alpha);
    arma::vec delta_ml(4, arma::fill::zeros);
    arma::Col<arma::sword> actions(4, arma::fill::zeros);
    estimator.EvaluateReestimates(state, delta_ml, actions);
    // The function is still proposed although nothing is gained; the evaluation itself does not
    // filter out zero gains.
    EXPECT_EQ(actions(1), korvane::Reestimate);
    EXPECT_EQ(delta_ml(1), 0.0) << "alpha " << c.alpha;
  }
}

}  // namespace
