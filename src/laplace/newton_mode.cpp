// Damped Newton steps to the posterior mode of a binary-target model. From the previous mode a
// search takes a handful of steps, each costing about as much as the factor of the posterior
// precision that the Laplace approximation needs at the mode anyway.
#include "laplace/newton_mode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace korvane {
namespace {

// The objective is convex and the precision positive definite, so every Newton direction
// descends; halved steps reach the region of full steps from any start within a few dozen
// steps, and from the previous mode a handful do.
constexpr int kMaxSteps = 200;
// Trial lengths per step, and the sufficient-decrease constant, of the quasi-Newton line search.
constexpr int kMaxHalvings = 50;
constexpr double kSufficientDecrease = 1e-4;
// The relative rounding of the objective, a sum of terms that are never negative, taken
// generously: a decrease below this part of it cannot be measured.
constexpr double kRounding = 64 * std::numeric_limits<double>::epsilon();
// Values per block of rows in which the posterior precision is summed (8 MiB): a block stays in
// the processor's cache between its scaling and its product, and BLAS runs at full speed on it.
constexpr arma::uword kPrecisionBlockValues = arma::uword(1) << 20;

// phi x and phi' r, a column at a time. A BLAS matrix-vector call hands products of this size to
// a second thread, which then spins for a while waiting for more, on a core the fit needs.
arma::vec Times(const arma::mat& phi, const arma::vec& x) {
  arma::vec product(phi.n_rows, arma::fill::zeros);
  for (arma::uword k = 0; k < phi.n_cols; ++k) product += x(k) * phi.col(k);
  return product;
}

arma::vec TransposeTimes(const arma::mat& phi, const arma::vec& r) {
  arma::vec product(phi.n_cols);
  for (arma::uword k = 0; k < phi.n_cols; ++k) product(k) = arma::dot(phi.col(k), r);
  return product;
}

// The upper Cholesky factor of phi' diag(weights) phi + diag(alpha), as PrecisionFactor gives it,
// summed over blocks of rows, each scaled by sqrt(w): a block's Gram matrix is a symmetric
// rank-k update, at half the work of the general product, and no scaled copy of the whole of
// phi is made (hundreds of megabytes at 50 000 rows of a few hundred functions). The search
// factorises at every step, on as many rows as the estimators fit; the L-BFGS search factorises
// once, and keeps the one product its fits are recorded with.
arma::mat BlockedPrecisionFactor(const arma::mat& phi, const arma::vec& weights,
                                 const arma::vec& alpha) {
  const arma::uword block_rows =
      std::max<arma::uword>(1, kPrecisionBlockValues / std::max<arma::uword>(1, phi.n_cols));
  const arma::vec root_weights = arma::sqrt(weights);
  arma::mat precision = arma::diagmat(alpha);
  for (arma::uword first = 0; first < phi.n_rows; first += block_rows) {
    const arma::uword last = std::min(first + block_rows, phi.n_rows) - 1;
    arma::mat scaled = phi.rows(first, last);
    scaled.each_col() %= root_weights.subvec(first, last);
    precision += scaled.t() * scaled;
  }
  return arma::chol(precision);
}

// The penalised logistic objective at x, with the predictor and its logistic terms, from which
// the gradient and the posterior precision there are built.
struct Iterate {
  arma::vec x;
  arma::vec predictor;
  LogisticTerms terms;
  double objective = 0.0;
};

Iterate Evaluate(const arma::mat& phi, const arma::vec& targets, const arma::vec& row_weights,
                 const arma::vec& alpha, arma::vec x) {
  Iterate point;
  point.predictor = Times(phi, x);
  point.terms = LogisticTermsOf(point.predictor, row_weights);
  point.objective =
      arma::accu(RowWeighted(row_weights, LogisticLosses(point.terms, point.predictor, targets))) +
      0.5 * arma::dot(x, alpha % x);
  point.x = std::move(x);
  return point;
}

}  // namespace

LaplaceModeResult NewtonPosteriorMode(const arma::mat& phi, const arma::vec& targets,
                                      const arma::vec& mu_start, const arma::vec& alpha,
                                      const std::function<bool()>& interruption_check,
                                      const arma::vec& row_weights) {
  Iterate current = Evaluate(phi, targets, row_weights, alpha, mu_start);
  arma::mat U;
  for (int step = 0;; ++step) {
    U = BlockedPrecisionFactor(phi, current.terms.weights, alpha);
    const arma::vec gradient =
        TransposeTimes(phi, RowWeighted(row_weights, current.terms.sigmoid - targets)) +
        alpha % current.x;
    if (arma::norm(gradient) < kModeGradientTolerance || step == kMaxSteps) break;
    // The Newton direction solves U' U direction = gradient; the step goes against it.
    const arma::vec direction =
        arma::solve(arma::trimatu(U), arma::solve(arma::trimatl(U.t()), gradient));
    const double slope = arma::dot(gradient, direction);
    // Where the decrease the test asks of the full step is beneath the objective's rounding,
    // the test compares rounding errors and would accept or halve at random (up to the step
    // limit): the mode is then within a tiny Newton step (slope / 2 is the decrease it
    // promises), which is taken whole, unless its objective is not finite.
    const bool beneath_rounding =
        kSufficientDecrease * slope <= kRounding * std::max(1.0, current.objective);
    const int halvings = beneath_rounding ? 0 : kMaxHalvings;
    bool moved = false;
    double length = 1.0;
    for (int trial = 0; trial <= halvings && !moved; ++trial, length /= 2) {
      Iterate candidate =
          Evaluate(phi, targets, row_weights, alpha, current.x - length * direction);
      // A NaN objective fails the test and halves the step too.
      if (beneath_rounding ? std::isfinite(candidate.objective)
                           : candidate.objective <=
                                 current.objective - kSufficientDecrease * length * slope) {
        current = std::move(candidate);
        moved = true;
      }
    }
    // Rounding has the last word: no shorter step lowers the objective any more.
    if (!moved) break;
    if (interruption_check && interruption_check()) throw FitInterrupted();
  }

  LaplaceModeResult result;
  result.mu = std::move(current.x);
  result.U = std::move(U);
  result.predictor = std::move(current.predictor);
  result.terms = std::move(current.terms);
  return result;
}

}  // namespace korvane
