// Deferral of additions that are nearly collinear with an in-model function, and their
// reinstatement when that function leaves the model.
#include <cstdio>

#include "engine/korvane.hpp"

namespace korvane {

namespace {

// |cosine| above this between unit-norm columns makes an addition numerically redundant.
constexpr double kAlignmentThreshold = 0.999;
// A Gaussian fit's basis' phi holds the cosines as other sums of the same products, which differ
// from the column's in their last bits: far less than this, on any number of rows a fit holds.
constexpr double kRoundingBand = 1e-6;

}  // namespace

bool Korvane::AlignmentNeedsColumn(const ModelState& state, arma::uword candidate) const {
  if (likelihood != Gaussian) return true;
  const arma::rowvec cosines = arma::abs(state.basis_phi.row(candidate));
  return arma::any(arma::abs(cosines - kAlignmentThreshold) <= kRoundingBand);
}

void Korvane::ProcessAlignmentChecks(ModelState& state, Action& action, arma::uword candidate,
                                     const arma::vec& candidate_column, int& deferrals) const {
  if (action == Add) {
    // Every working column has unit norm (or is zero) under the fit's inner product, so these
    // products are the cosines. A Gaussian fit's working columns carry a weighted fit's weights
    // already; a Bernoulli fit's do not, and the products take them from the weights. Without
    // the column, a Gaussian fit reads them from basis' phi: decided as far from the threshold
    // as they are (see AlignmentNeedsColumn), they decide alike.
    arma::vec cosines;
    if (likelihood == Bernoulli)
      cosines = state.phi.t() * RowWeighted(sample_weights, candidate_column);
    else if (candidate_column.is_empty())
      cosines = state.basis_phi.row(candidate).t();
    else
      cosines = state.phi.t() * candidate_column;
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
