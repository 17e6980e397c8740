// The posterior mode of a binary-target model and the Laplace approximation there: the Cholesky
// factor of the posterior precision and the logistic terms of the predictor.
#pragma once

#include <functional>

#include "engine/korvane.hpp"
#include "laplace/logistic_objective.hpp"

namespace korvane {

// Every search stops once the gradient norm of the objective falls below this (strictly).
constexpr double kModeGradientTolerance = 1e-6;

struct LaplaceModeResult {
  arma::vec mu;         // posterior mode of the in-model weights
  arma::mat U;          // upper Cholesky factor: U' U = phi' diag(w) phi + diag(alpha)
  arma::vec predictor;  // phi mu
  LogisticTerms terms;  // of the predictor; w = terms.weights, times the row weights if any
};

// Minimises the penalised logistic objective from mu_start by the given search. Whatever iterate
// the search ends on is the mode. likelihood must be Bernoulli. interruption_check, when given,
// is asked after every step; a true answer ends the search with FitInterrupted. Row n's
// log-likelihood counts row_weights(n) times (empty: once).
LaplaceModeResult LaplacePosteriorMode(const arma::mat& phi, const arma::vec& targets,
                                       const arma::vec& mu_start, const arma::vec& alpha,
                                       Likelihood likelihood,
                                       const std::function<bool()>& interruption_check = {},
                                       ModeSearch search = ModeSearch::QuasiNewton,
                                       const arma::vec& row_weights = arma::vec());

// The upper Cholesky factor of phi' diag(weights) phi + diag(alpha). Throws std::runtime_error
// ("chol(): decomposition failed") when that matrix is not numerically positive definite.
arma::mat PrecisionFactor(const arma::mat& phi, const arma::vec& weights, const arma::vec& alpha);

}  // namespace korvane
