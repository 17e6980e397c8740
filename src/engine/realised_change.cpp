// The check that a Gaussian action raised the evidence by the amount its prediction promised,
// and the recovery from a fresh computation of the statistics when it did not.
#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/statistics_helpers.hpp"

namespace korvane {

namespace {

// How far two computations of a change of log marginal likelihood may differ by rounding alone:
// a share of the larger of the change and the likelihood itself, whose terms the rounding of
// either computation scales with. On well-conditioned fits the predicted and the realised change
// agree to below 1e-9 of that, their first addition after a bias of precision epsilon to 4e-7.
constexpr double kRelativeRounding = 1e-6;
constexpr double kAbsoluteRounding = 1e-6;

double Rounding(double change, double log_marginal) {
  return kAbsoluteRounding + kRelativeRounding * std::max(std::abs(change), std::abs(log_marginal));
}

}  // namespace

double Korvane::RealisedChange(const ModelState& state, Action action, arma::uword candidate,
                               double previous_alpha) const {
  const double S = state.S(candidate), Q = state.Q(candidate);
  const double s = state.s(candidate), q = state.q(candidate);
  switch (action) {
    case Add: {
      // What deleting the function again would lose, from its statistics in the new model.
      const double a = state.alpha(state.alpha.n_elem - 1);
      return (q * q / (s + a) - std::log1p(s / a)) / 2;
    }
    case Delete:
      // What adding the function back at its old precision would gain, negated.
      return -(std::log(previous_alpha / (previous_alpha + S)) + Q * Q / (previous_alpha + S)) / 2;
    case Reestimate: {
      // What re-estimating back to the old precision would gain, negated.
      const double a = state.alpha(arma::as_scalar(arma::find(state.used == candidate, 1)));
      const double d = 1 / previous_alpha - 1 / a;
      return -(d * Q * Q / (d * S + 1) - std::log1p(S * d)) / 2;
    }
    default:
      return 0;
  }
}

void Korvane::VerifyRealisedChange(ModelState& state, Action action, arma::uword candidate,
                                   double previous_alpha, const WorkingBasis& basis,
                                   const arma::vec& targets, const arma::mat& basis_targets,
                                   double& log_marginal, arma::vec& gamma,
                                   double& delta_log_marginal,
                                   int& log_likelihood_updates) const {
  if (likelihood != Gaussian || (action != Add && action != Delete && action != Reestimate))
    return;
  const double realised = RealisedChange(state, action, candidate, previous_alpha);
  const double before = log_marginal - delta_log_marginal;
  if (std::abs(realised - delta_log_marginal) <= Rounding(delta_log_marginal, before)) return;

  // The incremental statistics no longer describe the model: start again from scratch.
  auto recompute = [&] {
    FullStatisticsResult stats =
        RecomputeStatistics(*this, state, basis, targets, basis_targets, state.beta);
    delta_log_marginal = stats.log_marginal - before;
    log_marginal = stats.log_marginal;
    AdoptStatistics(std::move(stats), state, gamma);
    ++log_likelihood_updates;
  };
  recompute();
  if (delta_log_marginal >= -Rounding(delta_log_marginal, before)) return;

  // The action lowered the evidence after all: undo it, and do not propose it again, so that
  // the fit neither keeps the loss nor repeats it.
  const arma::uword M = state.used.n_elem;
  switch (action) {
    case Add:
      DeleteBasisFunction(state, M - 1);
      state.barred_additions.insert_rows(state.barred_additions.n_elem, arma::uvec{candidate});
      break;
    case Delete:
      AddBasisFunction(state, candidate, previous_alpha, basis, basis.Column(candidate));
      state.barred_deletions.insert_rows(state.barred_deletions.n_elem, arma::uvec{candidate});
      break;
    default: {
      const arma::uword position = arma::as_scalar(arma::find(state.used == candidate, 1));
      state.alpha(position) = previous_alpha;
      state.barred_reestimations.insert_rows(state.barred_reestimations.n_elem,
                                             arma::uvec{candidate});
      break;
    }
  }
  recompute();
}

}  // namespace korvane
