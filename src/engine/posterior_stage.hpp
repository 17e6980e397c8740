// The likelihood-specific first stage of the full statistics and what it hands the common tail.
#pragma once

#include "engine/korvane.hpp"

namespace korvane {

// Besides the members of the result it fills (mu, sigma, S, Q, beta_basis_phi,
// laplace_weights), a first stage hands the common tail these.
struct PosteriorStage {
  arma::mat Ui;          // inverse of the upper Cholesky factor U of the posterior precision
  arma::vec U_diagonal;  // diagonal of U, for the log-determinant
  double data_term = 0;  // data part of the log marginal likelihood
};

// Gaussian: exact posterior under noise precision beta, from the cached basis products; the rows
// count as n_observations in the likelihood's normalisation, and residual_offset is added to the
// squared norm of the residuals (the targets' part that condensed rows leave out).
PosteriorStage GaussianPosteriorStage(const arma::mat& phi, const arma::vec& targets,
                                      const arma::mat& basis_phi, const arma::vec& basis_targets,
                                      const arma::vec& alpha, double beta, double n_observations,
                                      double residual_offset,
                                      Korvane::FullStatisticsResult& result);

// Bernoulli: Laplace approximation at the posterior mode, searched from mu_start by the given
// search, which asks interruption_check (when set) after every step. Row n's log-likelihood
// counts sample_weights(n) times (empty: once).
PosteriorStage BernoulliPosteriorStage(const WorkingBasis& basis, const arma::mat& phi,
                                       const arma::vec& targets, const arma::vec& sample_weights,
                                       const arma::vec& mu_start,
                                       const arma::vec& alpha,
                                       Korvane::FullStatisticsResult& result,
                                       const std::function<bool()>& interruption_check,
                                       ModeSearch search);

}  // namespace korvane
