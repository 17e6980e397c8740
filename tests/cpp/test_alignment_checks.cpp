// Deferral of additions nearly collinear with the model, right at the cosine threshold, from the
// model's functions and the candidate's column under either likelihood, and the lifting of
// deferrals when their partner leaves the model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/korvane.hpp"

namespace {

using korvane::Action;
using korvane::Korvane;

// The smallest double above 0.999. Paired with 0.999 itself it shows that the comparison is
// strict: a cosine equal to the threshold passes, the next representable one is deferred.
const double kJustAboveThreshold = std::nextafter(0.999, 1.0);

// The tests vary verbosity, because the lifting of a deferral prints a line, and the likelihood,
// because it decides where the cosines are read from.
Korvane Estimator(bool verbose, korvane::Likelihood likelihood = korvane::Gaussian) {
  return Korvane(likelihood, 10, false, verbose, false, true, false, std::nullopt);
}

// Checks the addition of candidate, whose working column is `column`, from the model's
// functions and the column alone: the state holds no products of other columns to read.
void CheckAddition(const Korvane& estimator, Korvane::ModelState& state, Action& action,
                   arma::uword candidate, const arma::vec& column, int& deferrals) {
  ASSERT_TRUE(state.basis_phi.is_empty());
  estimator.ProcessAlignmentChecks(state, action, candidate, column, deferrals);
}

// Both likelihoods run through the same cases and must reach the same decisions, although they get
// their cosines by different routes.
const korvane::Likelihood kLikelihoods[] = {korvane::Gaussian, korvane::Bernoulli};

// A model of the single function e1 (column 3), with one earlier deferral pair (8, 9).
Korvane::ModelState ModelOfE1() {
  // The function sits at position 0 but is column 3 of the basis, so a recorded partner of 3
  // proves that basis indices are stored, not positions in the model. The earlier pair shows
  // whether new pairs are appended or overwrite the lists.
  Korvane::ModelState state;
  state.phi = arma::vec{1.0, 0.0};
  state.used = {3};
  state.deferred_candidates = {8};
  state.deferral_partners = {9};
  return state;
}

TEST(AlignmentChecks, AdditionsBeyondTheCosineThresholdAreDeferred) {
  struct Case {
    double cosine;
    bool deferred;
  };
  // The sign does not matter: a column nearly opposite to the model's is as collinear as one
  // nearly equal to it, so both ends of the range are tried on either side of the threshold.
  const std::vector<Case> cases = {
      {0.999, false}, {kJustAboveThreshold, true}, {-0.999, false},
      {-kJustAboveThreshold, true}, {0.0, false},
  };
  for (const korvane::Likelihood likelihood : kLikelihoods) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "likelihood " << likelihood << ", cosine " << c.cosine);
      const Korvane estimator = Estimator(false, likelihood);
      Korvane::ModelState state = ModelOfE1();
      // The second component brings the column to unit length. Against e1 the product is 1 *
      // cosine + 0 * rest, which is the cosine without rounding.
      const arma::vec column = {c.cosine, std::sqrt(1 - c.cosine * c.cosine)};
      // Exact equality is needed here: the cases on either side of the threshold are one
      // representable step apart, and any rounding could swap their outcomes.
      ASSERT_EQ(arma::as_scalar(state.phi.t() * column), c.cosine);
      Action action = korvane::Add;
      // A nonzero start tells an increment (4 becomes 5) from an assignment.
      int deferrals = 4;
      CheckAddition(estimator, state, action, 5, column, deferrals);
      if (c.deferred) {
        EXPECT_EQ(action, korvane::DeferredAddition);
        EXPECT_EQ(deferrals, 5);
        // The new pair goes to the end of both lists, which run in parallel: entry k of one
        // belongs to entry k of the other.
        EXPECT_TRUE(arma::all(state.deferred_candidates == arma::uvec({8, 5})));
        EXPECT_TRUE(arma::all(state.deferral_partners == arma::uvec({9, 3})));
      } else {
        EXPECT_EQ(action, korvane::Add);
        EXPECT_EQ(deferrals, 4);
        EXPECT_TRUE(arma::all(state.deferred_candidates == arma::uvec({8})));
        EXPECT_TRUE(arma::all(state.deferral_partners == arma::uvec({9})));
      }
    }
  }
}

// A Gaussian fit reads the cosines from basis' phi, whose sums differ from the column's in their
// last bits, only where that cannot change the decision; within rounding of the threshold the
// column decides.
TEST(AlignmentChecks, AGaussianCheckReadsTheColumnNearTheThreshold) {
  struct Case {
    double held_cosine;  // what basis' phi holds for the candidate
    bool needs_column, deferred_without_column;
  };
  const std::vector<Case> cases = {
      {kJustAboveThreshold, true, true}, {0.999 - 1e-9, true, false},
      {-0.9995, false, true}, {0.5, false, false},
  };
  const arma::vec column = {0.999, std::sqrt(1 - 0.999 * 0.999)};  // exactly 0.999 with e1
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held cosine " << c.held_cosine);
    const Korvane estimator = Estimator(false);
    Korvane::ModelState state = ModelOfE1();
    state.basis_phi.zeros(6, 1);
    state.basis_phi(5, 0) = c.held_cosine;
    EXPECT_EQ(estimator.AlignmentNeedsColumn(state, 5), c.needs_column);
    Action action = korvane::Add;
    int deferrals = 0;
    estimator.ProcessAlignmentChecks(state, action, 5, arma::vec(), deferrals);
    EXPECT_EQ(action == korvane::DeferredAddition, c.deferred_without_column);
    if (c.needs_column) {  // the column's exact 0.999 is not beyond the threshold
      Korvane::ModelState read = ModelOfE1();
      read.basis_phi = state.basis_phi;
      action = korvane::Add;
      estimator.ProcessAlignmentChecks(read, action, 5, column, deferrals);
      EXPECT_EQ(action, korvane::Add);
    }
  }
  Korvane::ModelState state = ModelOfE1();
  state.basis_phi.zeros(6, 1);
  EXPECT_TRUE(Estimator(false, korvane::Bernoulli).AlignmentNeedsColumn(state, 5));
}

TEST(AlignmentChecks, TwoPartnersBarTheCandidateUntilBothAreDeleted) {
  for (const korvane::Likelihood likelihood : kLikelihoods) {
    SCOPED_TRACE(testing::Message() << "likelihood " << likelihood);
    const Korvane estimator = Estimator(false, likelihood);
    Korvane::ModelState state;
    // The candidate e1 has cosines 1, 0 and -1 with these columns, so it is aligned with the first
    // and third, which are basis functions 5 and 7, and not with function 2.
    state.phi = arma::mat{{1, 0, -1}, {0, 1, 0}, {0, 0, 0}};  // e1, e2, -e1
    state.used = {5, 2, 7};
    // A relevance of 1 for each candidate makes 4 worth adding, so that its deferral is what keeps
    // it from being proposed.
    state.theta = arma::ones(10);
    state.S = state.Q = state.s = state.q = arma::vec(10).fill(2.0);
    // Each candidate's own sparsity, which the model's columns have not reduced.
    state.beta = 2.0;
    state.lone_S = state.S;
    state.alpha = arma::ones(3);

    Action action = korvane::Add;
    int deferrals = 0;
    CheckAddition(estimator, state, action, 4, arma::vec{1, 0, 0}, deferrals);
    EXPECT_EQ(action, korvane::DeferredAddition);
    // The counter counts deferred additions, not pairs: two pairs are listed for this candidate,
    // but it rises by one.
    EXPECT_EQ(deferrals, 1);
    // Partners are listed in model order, and the candidate is repeated once for each of them.
    EXPECT_TRUE(arma::all(state.deferral_partners == arma::uvec({5, 7})));
    EXPECT_TRUE(arma::all(state.deferred_candidates == arma::uvec({4, 4})));

    // Evaluates on fresh vectors at each call, so that a proposal from an earlier call cannot
    // linger in the answer.
    const auto proposed_for_addition = [&] {
      arma::vec delta_ml(10, arma::fill::zeros);
      arma::Col<arma::sword> actions(10, arma::fill::zeros);
      estimator.EvaluateAdditions(state, delta_ml, actions);
      return actions(4) == korvane::Add;
    };
    // Deleting 5 removes the pair (4, 5) but leaves (4, 7), so the candidate must still be barred
    // at the start of the second round. The model itself is not changed here; only the deferral
    // lists are.
    for (const arma::uword partner : {5u, 7u}) {
      EXPECT_FALSE(proposed_for_addition()) << "before deleting " << partner;
      Action deletion = korvane::Delete;
      estimator.ProcessAlignmentChecks(state, deletion, partner, arma::vec{1, 0, 0}, deferrals);
      EXPECT_EQ(deletion, korvane::Delete);
    }
    EXPECT_TRUE(state.deferral_partners.is_empty());
    EXPECT_TRUE(state.deferred_candidates.is_empty());
    EXPECT_TRUE(proposed_for_addition());
    // Lifting a deferral does not take it back out of the count.
    EXPECT_EQ(deferrals, 1);
  }
}

TEST(AlignmentChecks, DeletingAPartnerLiftsItsPairsFromTheLastDown) {
  struct Case {
    arma::uword deleted;
    arma::uvec partners_after, candidates_after;
    std::string printed;
  };
  // The printed numbers are positions in the lists, not candidates. Partner 2 stands at positions
  // 1 and 3; removing 3 first leaves position 1 valid, whereas removing 1 first would shift the
  // other pair to position 2. Partner 4 is not listed, so nothing is removed or printed.
  const std::vector<Case> cases = {
      {2, {5, 7, 9}, {10, 12, 14},
       "Alignment reinstatement of 3\nAlignment reinstatement of 1\n"},
      {9, {5, 2, 7, 2}, {10, 11, 12, 13}, "Alignment reinstatement of 4\n"},
      {4, {5, 2, 7, 2, 9}, {10, 11, 12, 13, 14}, ""},
  };
  const Korvane estimator = Estimator(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    Korvane::ModelState state;
    // The column passed below equals the first model column, yet a deletion must not add a
    // deferral for it.
    state.phi = arma::eye(3, 3);
    state.deferral_partners = {5, 2, 7, 2, 9};
    state.deferred_candidates = {10, 11, 12, 13, 14};
    Action action = korvane::Delete;
    int deferrals = 2;
    testing::internal::CaptureStdout();
    estimator.ProcessAlignmentChecks(state, action, c.deleted, arma::vec{1, 0, 0}, deferrals);
    // Pushes out what stdio still buffers before the captured text is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(action, korvane::Delete);
    EXPECT_EQ(deferrals, 2);
    EXPECT_TRUE(arma::all(state.deferral_partners == c.partners_after));
    EXPECT_TRUE(arma::all(state.deferred_candidates == c.candidates_after));
  }
}

TEST(AlignmentChecks, OtherActionsLeaveTheListsAlone) {
  // Verbose, so that a pair lifted by mistake would also show in the captured output.
  const Korvane estimator = Estimator(true);
  for (const Action action : {korvane::NoAction, korvane::Reestimate, korvane::Stop,
                              korvane::NoiseUpdate, korvane::DeferredAddition}) {
    SCOPED_TRACE(static_cast<int>(action));
    Korvane::ModelState state = ModelOfE1();
    // The check can rewrite the action through its reference, so it gets a copy and the original
    // stays for comparison.
    Action chosen = action;
    int deferrals = 0;
    testing::internal::CaptureStdout();
    // Aligned with the model and equal to a deferral partner: either half would act on it.
    estimator.ProcessAlignmentChecks(state, chosen, 9, arma::vec{1.0, 0.0}, deferrals);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(chosen, action);
    EXPECT_EQ(deferrals, 0);
    EXPECT_TRUE(arma::all(state.deferred_candidates == arma::uvec({8})));
    EXPECT_TRUE(arma::all(state.deferral_partners == arma::uvec({9})));
  }
}

}  // namespace
