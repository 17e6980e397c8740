// Re-estimation of the noise precision of a Gaussian fit, on a schedule and whenever the fit is
// about to stop.
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "engine/statistics_helpers.hpp"

namespace korvane {

namespace {

constexpr int kLastStartIteration = 9;  // re-estimate in every iteration up to this one,
constexpr int kPeriod = 5;              // then in every fifth
constexpr double kCapFactor = 1e6;      // beta <= kCapFactor / var(targets)
constexpr double kMinimumLogChange = 1e-6;

}  // namespace

void Korvane::MaybeUpdateBeta(ModelState& state, const WorkingBasis& basis, const arma::vec& targets,
                              const arma::mat& basis_targets, double& log_marginal,
                              arma::vec& gamma, int& log_likelihood_updates, int iteration,
                              Action& action) const {
  if (likelihood != Gaussian)
    throw std::logic_error("MaybeUpdateBeta called for non-Gaussian likelihood");
  if (fixed_noise) return;
  if (action != Stop && iteration > kLastStartIteration && (iteration + 1) % kPeriod != 0) return;

  const arma::vec residuals = targets - state.phi * state.mu;
  double beta =
      (ObservationCount(basis.n_rows()) - arma::accu(gamma)) /
      (arma::dot(residuals, residuals) + ResidualOffset());
  const double cap = kCapFactor / TargetVariance(targets);
  if (cap < beta) beta = cap;

  const double log_change = std::log(beta) - std::log(state.beta);
  if (beta != state.beta) state.beta_basis_phi_stale = true;  // a recomputation clears it
  state.beta = beta;
  if (!(std::abs(log_change) > kMinimumLogChange)) return;

  FullStatisticsResult stats =
      RecomputeStatistics(*this, state, basis, targets, basis_targets, beta);
  log_marginal = stats.log_marginal;
  AdoptStatistics(std::move(stats), state, gamma);
  ++log_likelihood_updates;

  if (action == Stop) {
    action = NoiseUpdate;
    if (verbose) Report("Noise update (termination deferred)\n");
  }
}

}  // namespace korvane
