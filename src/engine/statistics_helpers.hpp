// Small pieces shared by the steps that refresh a model's statistics.
#pragma once

#include <utility>

#include "engine/korvane.hpp"

namespace korvane {

// s and q equal S and Q except at the in-model columns used[k], where the function's own
// contribution is taken out: s = alpha S / (alpha - S), q = alpha Q / (alpha - S). Then
// theta = q^2 - s, the relevance of every candidate.
inline void CorrectFactorsForModel(const arma::vec& S, const arma::vec& Q, const arma::vec& alpha,
                                   const arma::uvec& used, arma::vec& s, arma::vec& q,
                                   arma::vec& theta) {
  const arma::vec S_used = S(used);
  const arma::vec factor = alpha / (alpha - S_used);
  s = S;
  q = Q;
  s(used) = S_used % factor;
  q(used) = Q(used) % factor;
  theta = arma::square(q) - s;
}

// The full statistics of the state's current model under noise precision beta; a Bernoulli
// mode search starts from the state's mu. basis_targets must be a single column.
inline Korvane::FullStatisticsResult RecomputeStatistics(const Korvane& estimator,
                                                         const Korvane::ModelState& state,
                                                         const WorkingBasis& basis,
                                                         const arma::vec& targets,
                                                         const arma::mat& basis_targets,
                                                         double beta) {
  const arma::vec basis_targets_column = basis_targets;
  return estimator.ComputeFullStatistics(basis, state.phi, targets, state.used, state.basis_phi,
                                         basis_targets_column, state.mu, state.alpha, beta);
}

// Moves freshly computed statistics into the state and the driver's gamma; the model itself
// (alpha, used, phi, basis_phi, beta) is left as it is.
inline void AdoptStatistics(Korvane::FullStatisticsResult&& stats, Korvane::ModelState& state,
                            arma::vec& gamma) {
  state.mu = std::move(stats.mu);
  state.sigma = std::move(stats.sigma);
  state.S = std::move(stats.S);
  state.Q = std::move(stats.Q);
  state.s = std::move(stats.s);
  state.q = std::move(stats.q);
  state.theta = std::move(stats.theta);
  state.beta_basis_phi = std::move(stats.beta_basis_phi);
  state.beta_basis_phi_stale = false;
  state.laplace_weights = std::move(stats.laplace_weights);
  state.lone_S = std::move(stats.lone_S);
  gamma = std::move(stats.gamma);
}

}  // namespace korvane
