// The overflow-free logistic helpers and the penalised logistic objective with its gradient.
#include "laplace/logistic_objective.hpp"

#include <cmath>

#include "engine/korvane.hpp"

namespace korvane {
namespace {

// Every logistic term of a predictor a is built from e = exp(-|a|), whose argument is never
// positive, and log1p(e). NaN satisfies none of the comparisons below and maps to 0 so that a
// single bad predictor cannot spread NaN through the sums built on it.
double ExpOfMinusAbs(double a) { return std::exp(-std::abs(a)); }

double SigmoidGiven(double a, double exp_minus_abs) {
  if (a >= 0.0) return 1.0 / (1.0 + exp_minus_abs);
  if (a < 0.0) return exp_minus_abs / (1.0 + exp_minus_abs);
  return 0.0;
}

double SoftplusGiven(double a, double log1p_exp_minus_abs) {
  if (a > 0.0) return a + log1p_exp_minus_abs;
  if (a <= 0.0) return log1p_exp_minus_abs;
  return 0.0;
}

// sigmoid(a) (1 - sigmoid(a)) = exp(-|a|) / (1 + exp(-|a|))^2, taken through logarithms.
double WeightGiven(double a, double log1p_exp_minus_abs) {
  return std::exp(-std::abs(a) - 2.0 * log1p_exp_minus_abs);
}

}  // namespace

arma::vec Sigmoid(const arma::vec& a) {
  arma::vec y = a;
  y.transform([](double value) { return SigmoidGiven(value, ExpOfMinusAbs(value)); });
  return y;
}

arma::vec Softplus(const arma::vec& a) {
  arma::vec l = a;
  l.transform([](double value) { return SoftplusGiven(value, std::log1p(ExpOfMinusAbs(value))); });
  return l;
}

arma::vec LaplaceWeights(const arma::vec& a) {
  arma::vec w = a;
  w.transform([](double value) { return WeightGiven(value, std::log1p(ExpOfMinusAbs(value))); });
  return w;
}

LogisticTerms LogisticTermsOf(const arma::vec& a) {
  LogisticTerms terms;
  terms.sigmoid.set_size(a.n_elem);
  terms.softplus.set_size(a.n_elem);
  terms.weights.set_size(a.n_elem);
  terms.log1p_exp_minus_abs.set_size(a.n_elem);
  for (arma::uword n = 0; n < a.n_elem; ++n) {
    const double e = ExpOfMinusAbs(a(n));
    const double log1p_e = std::log1p(e);
    terms.sigmoid(n) = SigmoidGiven(a(n), e);
    terms.softplus(n) = SoftplusGiven(a(n), log1p_e);
    terms.weights(n) = WeightGiven(a(n), log1p_e);
    terms.log1p_exp_minus_abs(n) = log1p_e;
  }
  return terms;
}

LogisticTerms LogisticTermsOf(const arma::vec& a, const arma::vec& row_weights) {
  LogisticTerms terms = LogisticTermsOf(a);
  if (!row_weights.is_empty()) terms.weights %= row_weights;
  return terms;
}

arma::vec LogisticLosses(const LogisticTerms& terms, const arma::vec& a, const arma::vec& targets) {
  arma::vec losses = terms.log1p_exp_minus_abs;
  for (arma::uword n = 0; n < a.n_elem; ++n)
    losses(n) += a(n) > 0.0 ? (1.0 - targets(n)) * a(n) : -targets(n) * a(n);
  return losses;
}

}  // namespace korvane

LogisticRegressionWithPriorFunction::LogisticRegressionWithPriorFunction(
    const arma::mat& phi, const arma::vec& targets, const arma::vec& alpha,
    const arma::vec& row_weights)
    : phi(phi), targets(targets), alpha(alpha), row_weights(row_weights) {}

double LogisticRegressionWithPriorFunction::EvaluateWithGradient(const arma::mat& x,
                                                                 arma::mat& gradient) const {
  const arma::vec a = phi * x;
  const arma::vec prior_gradient = alpha % x;
  gradient = phi.t() * korvane::RowWeighted(row_weights, korvane::Sigmoid(a) - targets) +
             prior_gradient;
  return arma::accu(korvane::RowWeighted(row_weights, korvane::Softplus(a) - targets % a)) +
         0.5 * arma::dot(x, prior_gradient);
}
