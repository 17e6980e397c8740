// The predicted gain in log marginal likelihood of every possible action, in closed form from
// the sparsity and quality factors.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/korvane.hpp"

namespace korvane {

namespace {

// Below this relevance a function is not worth having in the model.
constexpr double kRelevanceThreshold = 1e-12;

// A candidate's sparsity S is its own (what it would be with no function in the model) less
// what the model's columns explain of it. When the model explains all but this share, the
// difference keeps fewer than half of the digits of a double: the candidate lies in the span of
// the model's columns to rounding, S is rounding noise, and so is the gain Q^2 / S predicts.
// Such a candidate is as collinear with the model as one the alignment check defers, and it is
// not proposed.
const double kDistinguishableSparsity = std::sqrt(std::numeric_limits<double>::epsilon());

bool Contains(const arma::uvec& list, arma::uword value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The positions k among `positions` whose function used(k) is not listed in `barred`.
arma::uvec Unbarred(const arma::uvec& positions, const arma::uvec& used, const arma::uvec& barred) {
  if (barred.is_empty()) return positions;
  std::vector<arma::uword> kept;
  for (const arma::uword k : positions)
    if (!Contains(barred, used(k))) kept.push_back(k);
  return arma::uvec(kept);
}

// Whether `sparsity`, a sparsity of working column `column`, stands above rounding beside the
// column's own (what it would be with no function in the model: beta for a Gaussian fit, whose
// working columns have unit norm).
bool Distinguishable(double sparsity, Likelihood likelihood, const Korvane::ModelState& state,
                     arma::uword column) {
  const double own = likelihood == Gaussian ? state.beta : state.lone_S(column);
  return sparsity > kDistinguishableSparsity * own;
}

void Propose(const arma::uvec& candidates, const arma::vec& gains, Action action,
             arma::vec& delta_ml, arma::Col<arma::sword>& candidate_actions) {
  delta_ml(candidates) = gains;
  candidate_actions(candidates).fill(action);
}

}  // namespace

void Korvane::EvaluateReestimates(const ModelState& state, arma::vec& delta_ml,
                                  arma::Col<arma::sword>& candidate_actions) const {
  const arma::vec theta_in_model = state.theta(state.used);
  const arma::uvec positions = Unbarred(arma::find(theta_in_model > kRelevanceThreshold),
                                        state.used, state.barred_reestimations);
  if (positions.is_empty()) return;
  const arma::uvec b = state.used(positions);

  const arma::vec new_alpha = arma::square(state.s(b)) / state.theta(b);
  const arma::vec d = 1 / new_alpha - 1 / state.alpha(positions);
  const arma::vec S = state.S(b);
  const arma::vec gains =
      (d % arma::square(state.Q(b)) / (d % S + 1) - arma::log(S % d + 1)) / 2;
  Propose(b, gains, Reestimate, delta_ml, candidate_actions);
}

void Korvane::EvaluateDeletions(const ModelState& state, arma::vec& delta_ml,
                                arma::Col<arma::sword>& candidate_actions) const {
  const arma::vec theta_in_model = state.theta(state.used);
  // The last function in the model is never deleted.
  if (state.used.n_elem <= 1) return;
  // A function whose column lies in the span of the model's other columns to rounding has a
  // sparsity without it, s, that is rounding noise, and so is the gain its deletion predicts
  // (as an addition's, below): it is not deleted, as such a candidate is not added.
  std::vector<arma::uword> distinguishable;
  for (const arma::uword k : Unbarred(arma::find(theta_in_model <= kRelevanceThreshold),
                                      state.used, state.barred_deletions)) {
    const arma::uword column = state.used(k);
    if (Distinguishable(state.s(column), likelihood, state, column)) distinguishable.push_back(k);
  }
  if (distinguishable.empty()) return;
  const arma::uvec positions(distinguishable);
  const arma::uvec b = state.used(positions);

  const arma::vec alpha = state.alpha(positions);
  const arma::vec s = state.s(b);
  const arma::vec gains = -(arma::square(state.q(b)) / (s + alpha) - arma::log(s / alpha + 1)) / 2;
  Propose(b, gains, Delete, delta_ml, candidate_actions);
}

void Korvane::EvaluateAdditions(const ModelState& state, arma::vec& delta_ml,
                                arma::Col<arma::sword>& candidate_actions) const {
  // One sweep over all candidates, without temporaries of their length: every relevant one is
  // proposed, then those that cannot be added get their entries back: the functions in the
  // model, the candidates deferred as collinear with it, and those whose addition already lost.
  const arma::uvec not_addable = arma::join_cols(
      arma::join_cols(state.used, state.deferred_candidates), state.barred_additions);
  const arma::vec kept_gains = delta_ml(not_addable);
  const arma::Col<arma::sword> kept_actions = candidate_actions(not_addable);
  // A threshold of 0 leaves every relevant candidate proposed, as the evidence alone would.
  const bool thresholded = addition_threshold > 0;
  for (arma::uword b = 0; b < state.theta.n_elem; ++b) {
    if (!(state.theta(b) > kRelevanceThreshold)) continue;
    if (!Distinguishable(state.S(b), likelihood, state, b)) continue;
    const double r = state.Q(b) * state.Q(b) / state.S(b);
    const double gain = (r - 1 - std::log(r)) / 2;
    if (thresholded && !(gain > addition_threshold)) continue;
    delta_ml(b) = gain;
    candidate_actions(b) = Add;
  }
  delta_ml(not_addable) = kept_gains;
  candidate_actions(not_addable) = kept_actions;
}

}  // namespace korvane
