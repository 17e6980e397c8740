// The record of actions whose recomputed evidence contradicted their predicted gain.
#include "engine/korvane.hpp"

namespace korvane {

namespace {

void Append(arma::uvec& list, arma::uword value) { list.insert_rows(list.n_elem, arma::uvec{value}); }

// Removes `value` from `list`; whether it was there.
bool Remove(arma::uvec& list, arma::uword value) {
  const arma::uvec found = arma::find(list == value);
  if (found.is_empty()) return false;
  list.shed_rows(found);
  return true;
}

}  // namespace

void Korvane::BarLosingAction(ModelState& state, Action action, arma::uword candidate,
                              double delta_log_marginal) const {
  const bool lost = delta_log_marginal < 0;
  switch (action) {
    case Add:
      if (lost) Append(state.barred_additions, candidate);
      break;
    case Delete:
      // A function that leaves the model comes back, if ever, with a fresh record.
      Remove(state.reverting_reestimations, candidate);
      Remove(state.barred_reestimations, candidate);
      if (lost) Append(state.barred_deletions, candidate);
      break;
    case Reestimate:
      // Only a Bernoulli recomputation can find a loss where a gain was predicted; a Gaussian
      // one differs from its prediction by rounding alone.
      if (likelihood != Bernoulli) break;
      if (Remove(state.reverting_reestimations, candidate))
        Append(state.barred_reestimations, candidate);
      else if (lost)
        Append(state.reverting_reestimations, candidate);
      break;
    default:
      break;
  }
}

}  // namespace korvane
