// Whole binary fits with either posterior-mode search: the same choices and, to the searches'
// tolerance, the same posterior; a Gaussian fit has no mode to search and is left untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace {

using fixtures::RelativelyClose;
using korvane::Korvane;
using korvane::ModeSearch;

struct Labels {
  arma::mat basis;
  arma::vec targets;
};

// Labels drawn from a logistic model on a few of the columns, so that a fit adds, re-estimates
// and deletes functions for a few dozen iterations.
Labels DrawLabels(arma::uword seed, arma::uword n, arma::uword c) {
  draws::Seed(seed);
  Labels problem{draws::Normal(n, c), arma::vec()};
  const arma::vec odds = 2.0 * problem.basis.col(1) - 1.5 * problem.basis.col(c / 2) +
                         problem.basis.col(c - 1) + 0.5;
  problem.targets = arma::conv_to<arma::vec>::from(draws::Uniform(n) < 1.0 / (1.0 + arma::exp(-odds)));
  return problem;
}

Korvane FitWith(Korvane estimator, ModeSearch search, const Labels& problem) {
  estimator.mode_search = search;
  estimator.Inference(problem.basis, problem.targets);
  return estimator;
}

TEST(BinaryFits, EitherSearchKeepsTheSameFunctionsAndPosterior) {
  struct Case {
    arma::uword seed, n, c;
    bool use_bias;
  };
  const std::vector<Case> cases = {{1, 150, 20, true}, {2, 300, 60, true}, {3, 80, 40, false},
                                   {4, 400, 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const Labels problem = DrawLabels(c.seed, c.n, c.c);
    const Korvane settings(korvane::Bernoulli, 1000, c.use_bias, false, false, true, false,
                           std::nullopt);
    const Korvane quasi_newton = FitWith(settings, ModeSearch::QuasiNewton, problem);
    const Korvane newton = FitWith(settings, ModeSearch::Newton, problem);

    ASSERT_EQ(newton.status, 0);
    EXPECT_GE(newton.n_iter, 3);  // more than the starting model
    EXPECT_EQ(newton.n_iter, quasi_newton.n_iter);
    ASSERT_TRUE(arma::all(newton.relevant_idx == quasi_newton.relevant_idx));
    EXPECT_TRUE(RelativelyClose(newton.mean, quasi_newton.mean, 1e-4));
    EXPECT_TRUE(RelativelyClose(newton.covariance, quasi_newton.covariance, 1e-4));
    EXPECT_TRUE(RelativelyClose(newton.alpha, quasi_newton.alpha, 1e-3));
    EXPECT_TRUE(RelativelyClose(newton.log_marginal_likelihood_trace,
                                quasi_newton.log_marginal_likelihood_trace, 1e-6));
  }
}

TEST(BinaryFits, GaussianFitsIgnoreTheSearch) {
  const fixtures::Problem p = fixtures::MakeProblem(60, 15, {{2, 1.0}, {9, -0.7}}, 0.1, 5);
  const Labels problem{p.basis, p.targets};
  const Korvane settings = fixtures::GaussianEstimator();
  const Korvane quasi_newton = FitWith(settings, ModeSearch::QuasiNewton, problem);
  const Korvane newton = FitWith(settings, ModeSearch::Newton, problem);
  EXPECT_TRUE(arma::all(newton.relevant_idx == quasi_newton.relevant_idx));
  EXPECT_TRUE(arma::all(newton.mean == quasi_newton.mean));
  EXPECT_TRUE(arma::all(arma::vectorise(newton.covariance == quasi_newton.covariance)));
  EXPECT_EQ(newton.beta, quasi_newton.beta);
}

}  // namespace
