// The penalised logistic objective minimised for the posterior mode of a binary-target fit, and
// the overflow-free logistic helpers shared by the Laplace approximation.
#pragma once

#include <armadillo>

namespace korvane {

// 1 / (1 + exp(-a)), element-wise, without overflow; a NaN entry gives 0.
arma::vec Sigmoid(const arma::vec& a);

// log(1 + exp(a)), element-wise, without overflow; a NaN entry gives 0.
arma::vec Softplus(const arma::vec& a);

// sigmoid(a) (1 - sigmoid(a)), element-wise, in a form that cannot overflow.
arma::vec LaplaceWeights(const arma::vec& a);

// The three helpers above at one predictor vector, bit for bit, for the price of three
// transcendental functions per entry instead of six; and log(1 + exp(-|a|)), from which they are
// built.
struct LogisticTerms {
  arma::vec sigmoid;
  arma::vec softplus;
  arma::vec weights;
  arma::vec log1p_exp_minus_abs;
};
LogisticTerms LogisticTermsOf(const arma::vec& a);
// The same with every row's curvature (weights) multiplied by its row weight, as a likelihood
// that counts row n row_weights(n) times has it; empty row weights change nothing.
LogisticTerms LogisticTermsOf(const arma::vec& a, const arma::vec& row_weights);

// softplus(a) - t a, the negative log-likelihood of each target t in [0, 1], from the terms of a:
// as (1 - t) max(a, 0) + t max(-a, 0) + log(1 + exp(-|a|)), terms that are never negative, so
// that it is rounded relative to its value, where the difference of the two loses |a| eps.
arma::vec LogisticLosses(const LogisticTerms& terms, const arma::vec& a, const arma::vec& targets);

}  // namespace korvane

// Negative log posterior (up to constants) of a logistic regression on the in-model columns phi
// with independent zero-mean Gaussian priors of precision alpha on the weights; row n's
// log-likelihood counts row_weights(n) times (empty: once).
class LogisticRegressionWithPriorFunction {
 public:
  // phi is referenced, not copied: it must outlive the objective.
  LogisticRegressionWithPriorFunction(const arma::mat& phi, const arma::vec& targets,
                                      const arma::vec& alpha,
                                      const arma::vec& row_weights = arma::vec());

  // Objective at x (M x 1); gradient receives the M x 1 gradient there.
  double EvaluateWithGradient(const arma::mat& x, arma::mat& gradient) const;

 private:
  const arma::mat& phi;
  arma::vec targets;
  arma::vec alpha;
  arma::vec row_weights;
};
