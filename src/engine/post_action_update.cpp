// Brings the derived statistics back in line after an action: in closed form for Gaussian fits,
// by a fresh Laplace approximation for Bernoulli fits.
#include <cstdio>

#include "engine/statistics_helpers.hpp"

namespace korvane {

void Korvane::UpdateAfterAction(ModelState& state, Action action, const WorkingBasis& basis,
                                const arma::vec& targets, const arma::mat& basis_targets,
                                double& log_marginal, arma::vec& gamma,
                                double& delta_log_marginal, int& log_likelihood_updates) const {
  if (action != Reestimate && action != Add && action != Delete) return;

  if (likelihood == Gaussian) {
    CorrectFactorsForModel(state.S, state.Q, state.alpha, state.used, state.s, state.q,
                           state.theta);
    gamma = 1 - state.alpha % state.sigma.diag();
    // The action kept beta * basis' * phi up to date itself, unless beta had moved.
    if (state.beta_basis_phi_stale) {
      state.beta_basis_phi = state.beta * state.basis_phi;
      state.beta_basis_phi_stale = false;
    }
    if (delta_log_marginal < 0)
      Report("WARNING: decrease in log likelihood! (%.6f)\n", delta_log_marginal);
  } else {
    FullStatisticsResult stats =
        RecomputeStatistics(*this, state, basis, targets, basis_targets, state.beta);
    delta_log_marginal = stats.log_marginal - log_marginal;
    AdoptStatistics(std::move(stats), state, gamma);
  }
  log_marginal += delta_log_marginal;
  ++log_likelihood_updates;
}

}  // namespace korvane
