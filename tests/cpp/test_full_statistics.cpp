// Gaussian full statistics checked against the dense marginal covariance C = I/beta + Phi A^-1 Phi'
// of the targets, computed independently of the engine's Cholesky-based route.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.hpp"

namespace {

using fixtures::RelativelyClose;

struct ModelCase {
  const char* name;
  // Order matters: alpha(i) belongs to column used(i), and phi, mu and sigma follow the same
  // order.
  arma::uvec used;
  arma::vec alpha;
  double beta;
};

// The cases cover a single-column model, indices that are not ascending, which would expose a
// mix-up of model position and column number, and precisions that differ by a factor of 10,000.
const std::vector<ModelCase> kModels = {
    {"one function", {4}, {0.7}, 10.0},
    {"three functions out of column order", {4, 1, 6}, {0.2, 3.0, 50.0}, 8.0},
    {"precise noise, far-apart precisions", {1, 4}, {1.0, 1e4}, 1e2},
};

fixtures::Problem SharedProblem() {
  return fixtures::MakeProblem(25, 7, {{1, 2.0}, {4, -1.5}}, 0.3, 7);
}

korvane::Korvane::FullStatisticsResult StatisticsOf(const fixtures::Problem& p,
                                                     const ModelCase& c) {
  // The model's columns are taken in the order of used, so they line up with alpha and with the
  // columns of the cross products passed below.
  const arma::mat phi = p.basis.cols(c.used);
  return fixtures::GaussianEstimator().ComputeFullStatistics(
      fixtures::UnitColumns(p.basis), phi, p.targets, c.used, p.basis.t() * phi, p.basis_targets, arma::vec(), c.alpha,
      c.beta);
}

// Marginal covariance of the targets under the model (used, alpha) with noise precision beta.
arma::mat MarginalCovariance(const fixtures::Problem& p, const arma::uvec& used,
                             const arma::vec& alpha, double beta) {
  // With no columns in used the product below is a matrix of zeros and C reduces to I / beta. The
  // leave-one-out test relies on this for the model with one function.
  const arma::mat phi = p.basis.cols(used);
  return arma::eye(p.targets.n_elem, p.targets.n_elem) / beta +
         phi * arma::diagmat(1 / alpha) * phi.t();
}

TEST(FullStatistics, GaussianAgreesWithTheDenseMarginalCovariance) {
  const fixtures::Problem p = SharedProblem();
  for (const ModelCase& c : kModels) {
    SCOPED_TRACE(c.name);
    const arma::mat phi = p.basis.cols(c.used);
    const korvane::Korvane::FullStatisticsResult r = StatisticsOf(p, c);

    // The posterior covariance in weight space, M by M, while C below is N by N. Both describe the
    // same model, so agreement checks the engine through two separate routes.
    const arma::mat sigma = arma::inv_sympd(c.beta * phi.t() * phi + arma::diagmat(c.alpha));
    EXPECT_TRUE(RelativelyClose(r.sigma, sigma, 1e-10));
    EXPECT_TRUE(RelativelyClose(r.mu, c.beta * sigma * phi.t() * p.targets, 1e-10));

    const arma::mat C = MarginalCovariance(p, c.used, c.alpha, c.beta);
    // log N(t | 0, C) + N/2 log 2 pi
    const double log_marginal =
        -(arma::log_det_sympd(C) + arma::as_scalar(p.targets.t() * arma::solve(C, p.targets))) / 2;
    // The engine's value leaves out the constant N/2 log 2 pi, about 22.97 for these 25 targets.
    // The reference leaves it out too.
    EXPECT_NEAR(r.log_marginal, log_marginal, 1e-9 * std::abs(log_marginal));

    // One solve gives C^-1 times every candidate column. Summing its elementwise product with the
    // basis yields S_j = phi_j' C^-1 phi_j without forming the full product, and its transpose
    // times the targets yields Q because C is symmetric.
    const arma::mat C_inverse_basis = arma::solve(C, p.basis);
    EXPECT_TRUE(RelativelyClose(r.S, arma::sum(p.basis % C_inverse_basis, 0).t(), 1e-9));
    EXPECT_TRUE(RelativelyClose(r.Q, C_inverse_basis.t() * p.targets, 1e-9));

    // How far the data determine each weight: near 1 where the posterior variance is far below the
    // prior variance 1 / alpha, near 0 where they are almost equal.
    EXPECT_TRUE(RelativelyClose(r.gamma, 1 - c.alpha % r.sigma.diag(), 1e-12));
    EXPECT_TRUE(arma::approx_equal(r.beta_basis_phi, c.beta * (p.basis.t() * phi), "absdiff", 0));
    EXPECT_TRUE(r.laplace_weights.is_empty());
  }
}

TEST(FullStatistics, FactorsExcludeOnlyTheCandidatesOwnContribution) {
  const fixtures::Problem p = SharedProblem();
  for (const ModelCase& c : kModels) {
    SCOPED_TRACE(c.name);
    const arma::mat phi = p.basis.cols(c.used);
    const korvane::Korvane::FullStatisticsResult r = StatisticsOf(p, c);

    for (arma::uword b = 0; b < p.basis.n_cols; ++b) {
      const arma::uvec position = arma::find(c.used == b);
      // A candidate outside the model contributes nothing to C, so there is nothing to take out
      // and the values must be identical.
      if (position.is_empty()) {
        EXPECT_EQ(r.s(b), r.S(b)) << "candidate " << b;
        EXPECT_EQ(r.q(b), r.Q(b)) << "candidate " << b;
        continue;
      }
      // The model without b, dense.
      arma::uvec others = c.used;
      arma::vec other_alpha = c.alpha;
      // The same position is removed from both vectors, otherwise the remaining precisions would
      // belong to the wrong columns.
      others.shed_row(position(0));
      other_alpha.shed_row(position(0));
      // C is rebuilt without column b. In exact arithmetic the resulting s equals alpha S / (alpha
      // - S), so this checks the correction without using that formula.
      const arma::mat C = MarginalCovariance(p, others, other_alpha, c.beta);
      const arma::vec column = p.basis.col(b);
      EXPECT_NEAR(r.s(b), arma::as_scalar(column.t() * arma::solve(C, column)), 1e-9 * r.s(b));
      const double q = arma::as_scalar(column.t() * arma::solve(C, p.targets));
      EXPECT_NEAR(r.q(b), q, 1e-9 * std::abs(q));
    }
    // The sign of theta decides whether a column is worth having: a finite optimal precision s^2 /
    // theta exists only where q^2 exceeds s.
    EXPECT_TRUE(RelativelyClose(r.theta, arma::square(r.q) - r.s, 1e-14));
  }
}

}  // namespace
