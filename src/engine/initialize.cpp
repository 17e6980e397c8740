// The starting model of a fit: noise precision, the one starting function and its precision.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "engine/statistics_helpers.hpp"

namespace korvane {

namespace {

// Precision is 1 / sigma^2. A given noise_std sets it exactly, whether or not the noise is fixed;
// otherwise it is guessed from the targets: a spread of 2 gives a noise level of 0.2 and a
// precision of 25.
double StartingNoisePrecision(const Korvane& est, const arma::vec& targets) {
  if (est.likelihood != Gaussian) return std::numeric_limits<double>::quiet_NaN();
  if (est.fixed_noise && !est.noise_std)
    throw std::invalid_argument("Error: noise_std must be set when fixed_noise is true");
  if (est.noise_std) {
    if (*est.noise_std <= 0) throw std::invalid_argument("Error: noise_std must be positive");
    return 1 / (*est.noise_std * *est.noise_std);
  }
  // Weighted targets arrive multiplied by sqrt(w), and condensed ones are not the observations at
  // all, so their plain standard deviation would not be the spread wanted here; TargetVariance
  // accounts for both.
  double spread = est.sample_weights.is_empty() && !est.condensed_rows
                      ? arma::stddev(targets)
                                                 : std::sqrt(est.TargetVariance(targets));
  // Constant targets have zero spread, which would make the precision infinite; the floor caps it
  // at 1 / (1e-7)^2 = 1e14.
  if (!(spread > 1e-6)) spread = 1e-6;  // also catches NaN
  // Start from a noise level of a tenth of the targets' spread.
  return 1 / std::pow(0.1 * spread, 2);
}

// Bernoulli starting weights: least squares on the logits of the labels squashed to 0.05 / 0.95,
// each row's square weighted by its sample weight (none: all alike).
arma::vec LogitLeastSquaresStart(const arma::mat& phi, const arma::vec& signed_labels,
                                 const arma::vec& sample_weights) {
  // A label of +1 gives 0.95 and -1 gives 0.05, so the logits are about +2.94 and -2.94;
  // unsquashed labels would give infinite ones.
  const arma::vec p = (0.9 * signed_labels + 1) * 0.5;
  const arma::vec logits = arma::log(p / (1 - p));
  if (sample_weights.is_empty()) return arma::solve(phi, logits);
  // Least squares squares each residual, so scaling both sides by sqrt(w) weights the square by w.
  const arma::vec row_scales = arma::sqrt(sample_weights);
  return arma::solve(phi.each_col() % row_scales, logits % row_scales);
}

arma::vec StartingPrecision(const Korvane& est, const arma::mat& phi, const arma::vec& targets,
                            const arma::vec& mu_start, double beta) {
  // The starting function is then the bias column, whose tiny precision leaves its weight almost
  // unpenalised.
  if (est.use_bias) return {std::numeric_limits<double>::epsilon()};
  if (est.likelihood == Gaussian) {
    const double S0 = beta * arma::accu(arma::square(phi));
    const double Q0 = beta * arma::as_scalar(phi.t() * targets);
    // The precision that maximises the evidence of a one-function model. With beta = 25, a
    // unit-norm column and phi' t = 2, S0 = 25 and Q0 = 50, giving 625 / 2475, about 0.25. When
    // Q0^2 < S0 the evidence prefers leaving the function out, and the result is negative.
    const double alpha0 = S0 * S0 / (Q0 * Q0 - S0);
    if (alpha0 < 0) throw std::runtime_error("Error: no relevant basis function at initialization");
    return {alpha0};
  }
  arma::vec weights = mu_start;
  // A weight of exactly zero would give an infinite precision; it gets precision 1 instead.
  weights.replace(0.0, 1.0);
  arma::vec alpha = 1 / arma::square(weights);
  // Keeps the precision within 0.001 to 1000: a weight of 0.01 would give 10000 and is held at
  // 1000.
  alpha.transform([](double a) { return a < 0.001 ? 0.001 : std::min(1000.0, a); });
  return alpha;
}

}  // namespace

Korvane::ModelState Korvane::Initialize(const WorkingBasis& basis, const arma::vec& basis_targets,
                                        const arma::vec& targets, double& log_marginal,
                                        arma::vec& gamma) {
  ModelState state;
  // Must precede both starts: StartFromOneFunction derives alpha from beta, and StartFromModel may
  // replace it.
  state.beta = StartingNoisePrecision(*this, targets);
  if (warm_start)
    StartFromModel(basis, state);
  else
    StartFromOneFunction(basis, basis_targets, targets, state);

  FullStatisticsResult stats =
      ComputeFullStatistics(basis, state.phi, targets, state.used, state.basis_phi,
                            basis_targets, state.mu, state.alpha, state.beta);
  // Read out before stats is moved from.
  log_marginal = stats.log_marginal;
  AdoptStatistics(std::move(stats), state, gamma);
  return state;
}

void Korvane::ReportInitialFunctions(const arma::uvec& used) const {
  if (!verbose) return;
  Report("Initial basis function(s): ");
  // The cast matches %llu, since variadic arguments are not converted to the format's type.
  for (const arma::uword index : used) Report("%llu ", (unsigned long long)index);
  Report("\n");
}

// Checks the whole warm start before filling the state, leaving mu empty. Position k of used,
// alpha, phi and basis_phi must refer to the same function.
void Korvane::StartFromModel(const WorkingBasis& basis, ModelState& state) const {
  const WarmStart& model = *warm_start;
  if (likelihood != Gaussian)
    throw std::invalid_argument("a warm start needs the Gaussian likelihood");
  const arma::uword B = basis.n_cols();
  if (model.used.is_empty() || model.used.n_elem != model.alpha.n_elem)
    throw std::invalid_argument("a warm start needs one precision for each of its functions");
  // Indices must lie below B before they select columns, and a repeated one would put identical
  // columns in the model.
  if (arma::any(model.used >= B) ||
      arma::uvec(arma::find_unique(model.used)).n_elem != model.used.n_elem)
    throw std::invalid_argument("a warm start's functions must be distinct columns of the basis");
  if (use_bias && !arma::any(model.used == B - 1))
    throw std::invalid_argument("a warm start with use_bias must hold the bias column");
  if (!model.alpha.is_finite() || arma::any(model.alpha <= 0) ||
      !(std::isfinite(model.beta) && model.beta > 0))
    throw std::invalid_argument("a warm start's precisions must be finite and positive");
  state.used = model.used;
  ReportInitialFunctions(state.used);
  state.phi.set_size(basis.n_rows(), model.used.n_elem);
  for (arma::uword k = 0; k < model.used.n_elem; ++k)
    state.phi.col(k) = basis.Column(model.used(k));
  state.basis_phi = basis.ColumnProducts(model.used);
  // The weight on a working column is the weight on the caller's column times its scale.
  state.alpha = model.alpha / arma::square(basis.column_scales()(model.used));
  // With a noise_std, beta keeps the value Initialize derived from it.
  if (!noise_std) state.beta = model.beta;
}

void Korvane::StartFromOneFunction(const WorkingBasis& basis, const arma::vec& basis_targets,
                                   const arma::vec& targets, ModelState& state) const {
  arma::vec working_targets = targets;
  // Maps labels 0 and 1 to -1 and +1, the form LogitLeastSquaresStart expects.
  if (likelihood == Bernoulli) working_targets = 2 * targets - 1;

  arma::uword start = basis.n_cols() - 1;
  if (!use_bias) {
    // Gaussian working targets are the targets themselves, whose products the driver has made.
    const arma::vec products =
        likelihood == Gaussian
            ? basis_targets
            : arma::vec(basis.TransposeTimes(RowWeighted(sample_weights, working_targets)));
    // The sign is irrelevant because a weight can be negative. With unit-norm columns S0 is the
    // same for every candidate, so the largest product also gives the largest Q0^2 - S0.
    start = arma::index_max(arma::abs(products));  // lowest index on ties
  }
  state.used = {start};
  ReportInitialFunctions(state.used);
  state.phi = basis.Column(start);
  if (likelihood == Gaussian)
    state.basis_phi = basis.ColumnProducts(start);
  else
    state.mu = LogitLeastSquaresStart(state.phi, working_targets, sample_weights);

  // Needs phi, and mu for Bernoulli or beta for Gaussian, already set. The original targets
  // suffice, as only the Gaussian branch reads them.
  state.alpha = StartingPrecision(*this, state.phi, targets, state.mu, state.beta);
  if (verbose) {
    Report("Initial alpha(s): ");
    for (const double a : state.alpha) Report("%f ", a);
    Report("\n");
  }
}

}  // namespace korvane
