// The posterior mode of a binary-target model by damped Newton steps.
#pragma once

#include <functional>

#include "laplace/posterior_mode.hpp"

namespace korvane {

// Newton steps from mu_start on the penalised logistic objective, each solving with the
// Cholesky factor of the posterior precision and halved until the objective falls enough, until
// the gradient norm is below 1e-6; a step whose asked fall lies below the objective's rounding
// is taken whole. A step that no halving makes fall, or the step limit, ends the search where it
// stands. Returns the Laplace approximation at the last iterate.
// interruption_check, when given, is asked after every step; a true answer ends the search with
// FitInterrupted. Row n's log-likelihood counts row_weights(n) times (empty: once).
LaplaceModeResult NewtonPosteriorMode(const arma::mat& phi, const arma::vec& targets,
                                      const arma::vec& mu_start, const arma::vec& alpha,
                                      const std::function<bool()>& interruption_check,
                                      const arma::vec& row_weights = arma::vec());

}  // namespace korvane
