// The overflow-free logistic helpers and the penalised logistic objective with its gradient.
#include "laplace/logistic_objective.hpp"

#include <cmath>

namespace korvane {
namespace {

// The two branches keep exp's argument non-positive. NaN satisfies neither comparison and maps
// to 0 so that a single bad predictor cannot spread NaN through the sums built on it.
double LogisticOf(double a) {
  if (a >= 0.0) return 1.0 / (1.0 + std::exp(-a));
  if (a < 0.0) {
    const double e = std::exp(a);
    return e / (1.0 + e);
  }
  return 0.0;
}

double SoftplusOf(double a) {
  if (a > 0.0) return a + std::log1p(std::exp(-a));
  if (a <= 0.0) return std::log1p(std::exp(a));
  return 0.0;
}

}  // namespace

arma::vec Sigmoid(const arma::vec& a) {
  arma::vec y = a;
  y.transform(LogisticOf);
  return y;
}

arma::vec Softplus(const arma::vec& a) {
  arma::vec l = a;
  l.transform(SoftplusOf);
  return l;
}

arma::vec LaplaceWeights(const arma::vec& a) {
  const arma::vec minus_abs_a = -arma::abs(a);
  return arma::exp(minus_abs_a - 2.0 * arma::log1p(arma::exp(minus_abs_a)));
}

}  // namespace korvane

LogisticRegressionWithPriorFunction::LogisticRegressionWithPriorFunction(
    const arma::mat& phi, const arma::vec& targets, const arma::vec& alpha)
    : phi(phi), targets(targets), alpha(alpha) {}

double LogisticRegressionWithPriorFunction::EvaluateWithGradient(const arma::mat& x,
                                                                 arma::mat& gradient) const {
  const arma::vec a = phi * x;
  const arma::vec prior_gradient = alpha % x;
  gradient = phi.t() * (korvane::Sigmoid(a) - targets) + prior_gradient;
  return arma::accu(korvane::Softplus(a) - targets % a) + 0.5 * arma::dot(x, prior_gradient);
}
