// The posterior mode of a binary-target model and the Cholesky factor of the precision there.
#pragma once

#include <functional>

#include "engine/korvane.hpp"

namespace korvane {

struct LaplaceModeResult {
  arma::vec mu;  // posterior mode of the in-model weights
  arma::mat U;   // upper Cholesky factor: U' U = phi' diag(w) phi + diag(alpha)
};

// Minimises the penalised logistic objective by L-BFGS from mu_start. Whatever iterate the
// optimiser ends on is the mode. likelihood must be Bernoulli. interruption_check, when given,
// is asked after every step; a true answer ends the search with FitInterrupted.
LaplaceModeResult LaplacePosteriorMode(const arma::mat& phi, const arma::vec& targets,
                                       const arma::vec& mu_start, const arma::vec& alpha,
                                       Likelihood likelihood,
                                       const std::function<bool()>& interruption_check = {});

}  // namespace korvane
