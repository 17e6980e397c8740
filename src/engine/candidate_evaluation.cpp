// The predicted gain in log marginal likelihood of every possible action, in closed form from
// the sparsity and quality factors.
#include <cmath>

#include "engine/korvane.hpp"

namespace korvane {

namespace {

// Below this relevance a function is not worth having in the model.
constexpr double kRelevanceThreshold = 1e-12;

void Propose(const arma::uvec& candidates, const arma::vec& gains, Action action,
             arma::vec& delta_ml, arma::Col<arma::sword>& candidate_actions) {
  delta_ml(candidates) = gains;
  candidate_actions(candidates).fill(action);
}

}  // namespace

void Korvane::EvaluateReestimates(const ModelState& state, arma::vec& delta_ml,
                                  arma::Col<arma::sword>& candidate_actions) const {
  const arma::vec theta_in_model = state.theta(state.used);
  const arma::uvec positions = arma::find(theta_in_model > kRelevanceThreshold);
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
  const arma::uvec positions = arma::find(theta_in_model <= kRelevanceThreshold);
  // The last function in the model is never deleted.
  if (positions.is_empty() || state.used.n_elem <= 1) return;
  const arma::uvec b = state.used(positions);

  const arma::vec alpha = state.alpha(positions);
  const arma::vec s = state.s(b);
  const arma::vec gains = -(arma::square(state.q(b)) / (s + alpha) - arma::log(s / alpha + 1)) / 2;
  Propose(b, gains, Delete, delta_ml, candidate_actions);
}

void Korvane::EvaluateAdditions(const ModelState& state, arma::vec& delta_ml,
                                arma::Col<arma::sword>& candidate_actions) const {
  // One sweep over all candidates, without temporaries of their length: every relevant one is
  // proposed, then the in-model and deferred ones get their entries back.
  const arma::uvec& used = state.used;
  const arma::uvec& deferred = state.deferred_candidates;
  const arma::vec kept_gains = arma::join_cols(delta_ml(used), delta_ml(deferred));
  const arma::Col<arma::sword> kept_actions =
      arma::join_cols(candidate_actions(used), candidate_actions(deferred));
  for (arma::uword b = 0; b < state.theta.n_elem; ++b) {
    if (!(state.theta(b) > kRelevanceThreshold)) continue;
    const double r = state.Q(b) * state.Q(b) / state.S(b);
    delta_ml(b) = (r - 1 - std::log(r)) / 2;
    candidate_actions(b) = Add;
  }
  delta_ml(used) = kept_gains.head(used.n_elem);
  candidate_actions(used) = kept_actions.head(used.n_elem);
  delta_ml(deferred) = kept_gains.tail(deferred.n_elem);
  candidate_actions(deferred) = kept_actions.tail(deferred.n_elem);
}

}  // namespace korvane
