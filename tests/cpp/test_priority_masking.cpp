// The priority settings, observed through whole fits: on problems where several kinds of action
// are proposed in the same iteration, each combination of prioritize_addition and
// prioritize_deletion picks the action it should.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "fixtures.hpp"

namespace {

using korvane::Action;
using korvane::Korvane;

// Column 0 nearly equals columns 1 + 2, so it starts the model and turns irrelevant once both
// are in; then a deletion is proposed beside re-estimations and additions.
struct CollinearProblem {
  arma::mat basis;
  arma::vec targets;
};

CollinearProblem MakeCollinearProblem(arma::uword seed, double independent_part,
                                      double weight_of_column_4) {
  draws::Seed(seed);
  CollinearProblem p;
  p.basis = draws::Normal(30, 10);
  p.basis.col(0) = p.basis.col(1) + p.basis.col(2) + independent_part * p.basis.col(0);
  p.targets = p.basis.col(1) + p.basis.col(2) + 0.5 * p.basis.col(3) +
              weight_of_column_4 * p.basis.col(4) + 0.4 * draws::Normal(30);
  return p;
}

Korvane Estimator(int iterations, bool prioritize_addition, bool prioritize_deletion) {
  return Korvane(korvane::Gaussian, iterations, false, false, prioritize_addition,
                 prioritize_deletion, true, 0.4);
}

// For each kind of proposal (indexed by its code), the candidate with the largest gain; a gain
// of minus infinity where that kind is not proposed.
constexpr double kNone = -std::numeric_limits<double>::infinity();
struct BestProposals {
  std::array<double, 4> gain{kNone, kNone, kNone, kNone};
  std::array<arma::uword, 4> candidate{};
};

// The best proposals on the model a fit ended with.
BestProposals ProposalsAfter(const Korvane& fit, const CollinearProblem& p) {
  const fixtures::Proposals proposals =
      fixtures::EvaluateAll(fit, fixtures::FromFit(fit, p.basis, p.targets).state);
  BestProposals best;
  for (arma::uword b = 0; b < proposals.actions.n_elem; ++b) {
    const arma::sword kind = proposals.actions(b);
    if (kind != korvane::NoAction && proposals.delta_ml(b) > best.gain[kind]) {
      best.gain[kind] = proposals.delta_ml(b);
      best.candidate[kind] = b;
    }
  }
  return best;
}

// The action of the one iteration between two fits, read off their results.
std::pair<Action, arma::uword> ActionBetween(const Korvane& before, const Korvane& after) {
  const auto missing_from = [](const arma::uvec& from, const arma::uvec& of) {
    for (const arma::uword b : of)
      if (!arma::any(from == b)) return b;
    return arma::uword(-1);
  };
  if (after.relevant_idx.n_elem > before.relevant_idx.n_elem)
    return {korvane::Add, missing_from(before.relevant_idx, after.relevant_idx)};
  if (after.relevant_idx.n_elem < before.relevant_idx.n_elem)
    return {korvane::Delete, missing_from(after.relevant_idx, before.relevant_idx)};
  const arma::uvec changed =
      arma::find(arma::abs(after.alpha - before.alpha) > 1e-9 * arma::abs(before.alpha));
  if (changed.n_elem == 1) return {korvane::Reestimate, before.relevant_idx(changed(0))};
  return {korvane::NoAction, 0};
}

struct MaskingCase {
  const char* name;
  arma::uword seed;
  double independent_part, weight_of_column_4;
  int iterations_before;
  std::vector<Action> proposed;  // the kinds proposed, largest best gain first; no other kind
  // Chosen action for (addition, deletion) priorities: (off, off), (on, off), (off, on), (on, on).
  std::array<Action, 4> chosen;
};

TEST(PriorityMasking, EachCombinationOfPrioritiesPicksItsAction) {
  using korvane::Add;
  using korvane::Delete;
  using korvane::Reestimate;
  const std::vector<MaskingCase> cases = {
      {"re-estimation ahead of deletion ahead of addition", 157, 0.3, 0.0, 3,
       {Reestimate, Delete, Add}, {Reestimate, Add, Delete, Delete}},
      {"addition ahead of deletion ahead of re-estimation", 4, 1.0, 0.7, 3,
       {Add, Delete, Reestimate}, {Add, Add, Delete, Add}},
      {"re-estimation ahead of deletion, no addition", 163, 0.6, 0.7, 4, {Reestimate, Delete},
       {Reestimate, Reestimate, Delete, Delete}},
  };
  for (const MaskingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CollinearProblem p =
        MakeCollinearProblem(c.seed, c.independent_part, c.weight_of_column_4);
    for (int combination = 0; combination < 4; ++combination) {
      const bool prioritize_addition = combination & 1, prioritize_deletion = combination & 2;
      SCOPED_TRACE(testing::Message() << "prioritize_addition " << prioritize_addition
                                      << ", prioritize_deletion " << prioritize_deletion);
      Korvane before = Estimator(c.iterations_before, prioritize_addition, prioritize_deletion);
      before.Inference(p.basis, p.targets);
      ASSERT_EQ(before.status, 1);
      const BestProposals best = ProposalsAfter(before, p);
      for (const Action kind : {Reestimate, Add, Delete}) {
        if (std::find(c.proposed.begin(), c.proposed.end(), kind) == c.proposed.end())
          ASSERT_EQ(best.gain[kind], kNone) << "unexpected proposal of kind " << kind;
      }
      ASSERT_GT(best.gain[c.proposed.back()], 1e-3);
      for (size_t k = 1; k < c.proposed.size(); ++k)
        ASSERT_GT(best.gain[c.proposed[k - 1]], 1.1 * best.gain[c.proposed[k]]);

      Korvane after = before;
      after.iterations = c.iterations_before + 1;
      after.Inference(p.basis, p.targets);
      const Action expected = c.chosen[combination];
      const auto [action, candidate] = ActionBetween(before, after);
      EXPECT_EQ(action, expected);
      EXPECT_EQ(candidate, best.candidate[expected]);
    }
  }
}

// A deletion that gains nothing (a function switched off by a precision far above its sparsity,
// and orthogonal to the targets) takes no priority: it would hide every other action and end the
// fit while additions still gain.
TEST(PriorityMasking, ADeletionThatGainsNothingHidesNoOtherAction) {
  draws::Seed(3);
  CollinearProblem p{draws::Normal(40, 3), arma::vec()};
  p.targets = p.basis.col(0) + p.basis.col(1) + 0.1 * draws::Normal(40);
  arma::mat Q, R;
  arma::qr_econ(Q, R, arma::join_rows(p.basis.cols(0, 1), p.targets));
  p.basis.col(2) -= Q * (Q.t() * p.basis.col(2));

  Korvane start = Estimator(0, false, true);
  start.warm_start = Korvane::WarmStart{{0, 2}, {1.0, 1e300}, 1 / (0.4 * 0.4)};
  start.Inference(p.basis, p.targets);
  const fixtures::Snapshot at_start = fixtures::FromFit(start, p.basis, p.targets);
  const fixtures::Proposals proposals = fixtures::EvaluateAll(start, at_start.state);
  ASSERT_EQ(proposals.actions(2), korvane::Delete);
  ASSERT_LE(proposals.delta_ml(2), 0.0);
  ASSERT_EQ(proposals.actions(1), korvane::Add);
  ASSERT_GT(proposals.delta_ml(1), 10.0);

  Korvane fit = start;
  fit.iterations = 100;
  fit.Inference(p.basis, p.targets);
  EXPECT_EQ(fit.status, 0);
  EXPECT_TRUE(arma::any(fit.relevant_idx == 1));
  // At least the addition's gain over the start, which the fit's first iteration takes.
  const arma::vec& trace = fit.log_marginal_likelihood_trace;
  EXPECT_GT(trace(trace.n_elem - 1), at_start.log_marginal + proposals.delta_ml(1) - 1e-9);
}

}  // namespace
