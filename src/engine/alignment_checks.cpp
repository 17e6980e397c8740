// Deferral of additions that are nearly collinear with an in-model function, and their
// reinstatement when that function leaves the model.
#include <cstdio>

#include "engine/korvane.hpp"

namespace korvane {

namespace {

// |cosine| above this between unit-norm columns makes an addition numerically redundant.
constexpr double kAlignmentThreshold = 0.999;

}  // namespace

void Korvane::ProcessAlignmentChecks(ModelState& state, Action& action, arma::uword candidate,
                                     const arma::vec& candidate_column, int& deferrals) const {
  if (action == Add) {
    // Every working column has unit norm (or is zero) under the fit's inner product, so these
    // products are the cosines. A Gaussian fit holds them as row `candidate` of basis' phi (a
    // weighted fit's rows carry their weights already); a Bernoulli fit holds only products
    // weighted by the curvature at the mode, and forms them from the column and the weights.
    const arma::vec cosines =
        likelihood == Gaussian
            ? arma::vec(state.basis_phi.row(candidate).t())
            : arma::vec(state.phi.t() * RowWeighted(sample_weights, candidate_column));
    const arma::uvec aligned = arma::find(arma::abs(cosines) > kAlignmentThreshold);
    if (aligned.is_empty()) return;
    const arma::uword n = state.deferral_partners.n_elem;
    state.deferral_partners.insert_rows(n, state.used(aligned));
    state.deferred_candidates.insert_rows(n, arma::uvec(aligned.n_elem).fill(candidate));
    action = DeferredAddition;
    ++deferrals;
  } else if (action == Delete) {
    const arma::uvec pairs = arma::find(state.deferral_partners == candidate);
    // From the highest position down, so that the lower positions stay valid.
    for (arma::uword k = pairs.n_elem; k-- > 0;) {
      state.deferral_partners.shed_row(pairs(k));
      state.deferred_candidates.shed_row(pairs(k));
      if (verbose) Report("Alignment reinstatement of %llu\n", (unsigned long long)pairs(k));
    }
  }
}

}  // namespace korvane
