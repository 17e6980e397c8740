// The Laplace approximation for binary targets: logistic helpers, the penalised objective, the
// posterior mode with its Cholesky factor, and the binary first stage of the full statistics.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/posterior_stage.hpp"
#include "laplace/logistic_objective.hpp"
#include "laplace/newton_mode.hpp"
#include "laplace/posterior_mode.hpp"
#include "fixtures.hpp"

namespace {

using korvane::LaplacePosteriorMode;

struct Problem {
  arma::mat phi;
  arma::vec targets;
  // One prior precision per column of phi; the objective adds 0.5 * alpha(i) * x(i)^2 for
  // coefficient i.
  arma::vec alpha;
};

// Labels drawn from a logistic model, so the data are noisy rather than separable.
Problem RandomProblem(arma::uword seed, arma::uword n, arma::uword m, double alpha_scale) {
  draws::Seed(seed);
  Problem p;
  p.phi = draws::Normal(n, m);
  const arma::vec truth = 1.5 * draws::Normal(m);
  const arma::vec probability = 1.0 / (1.0 + arma::exp(-p.phi * truth));
  p.targets = arma::conv_to<arma::vec>::from(draws::Uniform(n) < probability);
  // The precisions differ between coefficients, so mixing up their order would change the results.
  // For m = 1 linspace returns its end value, so a scale of 0.3 gives the single precision 0.6.
  p.alpha = alpha_scale * arma::linspace(1.0, 2.0, m);
  return p;
}

// Plain textbook formulas, valid for the moderate predictors of RandomProblem; they serve as
// an independent reference for the overflow-safe code under test.
arma::vec NaiveSigmoid(const arma::vec& a) { return 1.0 / (1.0 + arma::exp(-a)); }

// The negative log-likelihood plus the Gaussian penalty. A row with predictor a and target t costs
// log(1 + e^a) - t a, which is log 2 at a = 0 for either label.
double NaiveObjective(const Problem& p, const arma::vec& x) {
  const arma::vec a = p.phi * x;
  return arma::accu(arma::log(1.0 + arma::exp(a)) - p.targets % a) +
         0.5 * arma::accu(p.alpha % arma::square(x));
}

arma::vec NaiveGradient(const Problem& p, const arma::vec& x) {
  return p.phi.t() * (NaiveSigmoid(p.phi * x) - p.targets) + p.alpha % x;
}

// The derivative of the sigmoid at each predictor, at most 0.25, reached where the predictor is 0.
arma::vec NaiveWeights(const arma::mat& phi, const arma::vec& x) {
  const arma::vec y = NaiveSigmoid(phi * x);
  return y % (1.0 - y);
}

// The derivative of NaiveGradient, hence the posterior precision that the factor U of a mode
// result is compared with.
arma::mat NaiveHessian(const Problem& p, const arma::vec& x) {
  return p.phi.t() * arma::diagmat(NaiveWeights(p.phi, x)) * p.phi + arma::diagmat(p.alpha);
}

// Damped Newton iteration on the same convex objective, run to full precision.
arma::vec NewtonMode(const Problem& p) {
  // Starts from zero whatever start a test gives the search, so the reference does not depend on
  // the path under test.
  arma::vec x(p.phi.n_cols, arma::fill::zeros);
  // The cap ends the loop even without convergence, and x is then returned as it stands. The
  // comparison of the two searches therefore checks the gradient at the reference first.
  for (int iteration = 0; iteration < 100; ++iteration) {
    const arma::vec g = NaiveGradient(p, x);
    if (arma::norm(g) < 1e-12) break;
    const arma::vec step = arma::solve(NaiveHessian(p, x), g);
    double t = 1.0;
    // Halves the step until the objective falls by at least 1e-4 of what the slope promises. Since
    // step solves H step = g with H positive definite, dot(g, step) is positive and x - t * step
    // goes downhill. The floor on t ends the loop when rounding hides any decrease: 34 halvings
    // bring t to about 6e-11.
    while (NaiveObjective(p, x - t * step) > NaiveObjective(p, x) - 1e-4 * t * arma::dot(g, step) &&
           t > 1e-10) {
      t /= 2.0;
    }
    x -= t * step;
  }
  return x;
}

// Catches Exception and types derived from it; any other exception passes through and fails the
// test by itself.
template <typename Exception, typename Call>
std::string MessageOf(Call&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  // A text no tested exception carries, so a call that fails to throw shows up as a readable
  // mismatch.
  return "<nothing thrown>";
}

// --- Logistic helpers ---------------------------------------------------------------------------

TEST(LogisticHelpers, MatchExtendedPrecisionFormulasOverTheWholeRange) {
  const arma::vec a = {-1000, -800, -40, -5, -1e-3, 0, 1e-3, 5, 40, 800, 1000};
  const arma::vec sigmoid = korvane::Sigmoid(a);
  const arma::vec softplus = korvane::Softplus(a);
  const arma::vec weights = korvane::LaplaceWeights(a);
  // long double has the exponent range to evaluate the naive formulas at |a| = 1000.
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    SCOPED_TRACE("a = " + std::to_string(a(i)));
    const long double e = std::exp(static_cast<long double>(a(i)));
    const auto expect_close = [](double got, long double want) {
      ASSERT_TRUE(std::isfinite(got));
      const double reference = static_cast<double>(want);
      // The relative part is under two double epsilons. The tiny absolute part covers underflow:
      // e^-1000 is nonzero in extended precision but 0 as a double.
      EXPECT_NEAR(got, reference, 4e-16 * std::fabs(reference) + 1e-300);
    };
    expect_close(sigmoid(i), e / (1.0L + e));
    expect_close(softplus(i), std::log1p(e));
    // Equal to y (1 - y), but written without the subtraction 1 - y, which would lose its digits
    // where y is close to 1.
    expect_close(weights(i), e / ((1.0L + e) * (1.0L + e)));
  }
}

TEST(LogisticHelpers, ExactValuesAtZeroAndAtHugePredictors) {
  const arma::vec a = {0, 800, -800, 1000, -1000};
  const arma::vec sigmoid = korvane::Sigmoid(a);
  const arma::vec softplus = korvane::Softplus(a);
  const arma::vec weights = korvane::LaplaceWeights(a);
  EXPECT_EQ(sigmoid(0), 0.5);
  EXPECT_NEAR(softplus(0), std::log(2.0), 1e-16);
  EXPECT_NEAR(weights(0), 0.25, 1e-16);
  for (arma::uword i = 1; i < a.n_elem; ++i) {
    SCOPED_TRACE("a = " + std::to_string(a(i)));
    // Exact equality is right here: e^-800 is below the smallest positive double, so the sigmoid
    // rounds to exactly 0 or 1 and softplus(800) to exactly 800.
    EXPECT_EQ(sigmoid(i), a(i) > 0 ? 1.0 : 0.0);
    EXPECT_EQ(softplus(i), a(i) > 0 ? a(i) : 0.0);
    EXPECT_EQ(weights(i), 0.0);  // underflows; never inf or NaN
  }
}

TEST(LogisticHelpers, NotANumberGivesZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The ordinary value between two NaNs shows that they do not disturb the result of their
  // neighbour.
  const arma::vec a = {nan, 2.0, nan};
  const arma::vec sigmoid = korvane::Sigmoid(a);
  const arma::vec softplus = korvane::Softplus(a);
  EXPECT_EQ(sigmoid(0), 0.0);
  EXPECT_EQ(sigmoid(2), 0.0);
  EXPECT_EQ(softplus(0), 0.0);
  EXPECT_EQ(softplus(2), 0.0);
  EXPECT_NEAR(sigmoid(1), 1.0 / (1.0 + std::exp(-2.0)), 1e-16);
  EXPECT_NEAR(softplus(1), std::log1p(std::exp(2.0)), 1e-15);
}

TEST(LogisticHelpers, SharedTermsAreTheSeparateHelpersBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const arma::vec a = {-1000, -40, -1.5, -1e-300, -0.0, 0.0, 1e-300, 0.75, 33, 1000, nan};
  const korvane::LogisticTerms terms = korvane::LogisticTermsOf(a);
  // Compares bytes rather than values: == would treat -0.0 and 0.0 as equal and a NaN as different
  // from itself. The length is tested first so that memcmp stays within both vectors.
  const auto same_bits = [](const arma::vec& got, const arma::vec& want) {
    return got.n_elem == want.n_elem &&
           std::memcmp(got.memptr(), want.memptr(), sizeof(double) * got.n_elem) == 0;
  };
  EXPECT_TRUE(same_bits(terms.sigmoid, korvane::Sigmoid(a)));
  EXPECT_TRUE(same_bits(terms.softplus, korvane::Softplus(a)));
  EXPECT_TRUE(same_bits(terms.weights, korvane::LaplaceWeights(a)));
}

TEST(LogisticHelpers, LossesAreRoundedRelativeToTheirValue) {
  // softplus(a) - t a at large |a| on the side of the target: the difference of two numbers
  // near |a| would keep none of the loss's digits.
  const arma::vec a = {-60, -35, -5, 0, 5, 35, 60, 35, -35};
  // The last two targets are fractions, so the losses must hold between the labels 0 and 1 as well
  // as at them.
  const arma::vec targets = {0, 0, 0, 1, 1, 1, 1, 0.25, 0.75};
  const arma::vec losses = korvane::LogisticLosses(korvane::LogisticTermsOf(a), a, targets);
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    SCOPED_TRACE("a = " + std::to_string(a(i)) + ", t = " + std::to_string(targets(i)));
    // softplus(x) - t x = (1 - t) softplus(x) + t softplus(-x), in extended precision.
    const long double x = a(i), t = targets(i);
    // Both terms are non-negative, so nothing cancels. For a = 60 and t = 1 this gives log(1 +
    // e^-60), about 9e-27, where subtracting 60 from softplus(60) in double would give 0.
    const long double want = (1 - t) * std::log1p(std::exp(x)) + t * std::log1p(std::exp(-x));
    // The bound has no absolute part, so even a loss near 1e-26 must have its leading digits
    // right.
    EXPECT_NEAR(losses(i), static_cast<double>(want), 4e-16 * static_cast<double>(want));
  }
}

// --- Penalised logistic objective ---------------------------------------------------------------

TEST(LogisticObjective, GradientMatchesCentralDifferences) {
  const Problem p = RandomProblem(3, 30, 4, 0.7);
  const LogisticRegressionWithPriorFunction objective(p.phi, p.targets, p.alpha);
  draws::Seed(11);
  const std::vector<arma::mat> points = {arma::zeros(4, 1), draws::Normal(4, 1),
                                         4.0 * draws::Normal(4, 1)};
  for (const arma::mat& x : points) {
    arma::mat gradient;
    objective.EvaluateWithGradient(x, gradient);
    ASSERT_EQ(gradient.n_rows, 4u);
    ASSERT_EQ(gradient.n_cols, 1u);
    // A compromise between two errors of the central difference: truncation shrinks with h^2,
    // while rounding in the two objective values is divided by 2 h and grows as h shrinks.
    const double h = 1e-5;
    for (arma::uword i = 0; i < x.n_elem; ++i) {
      // The shifted evaluations write their gradients into unused, which leaves the gradient at x
      // intact for the comparison.
      arma::mat forward = x, backward = x, unused;
      forward(i) += h;
      backward(i) -= h;
      const double difference = (objective.EvaluateWithGradient(forward, unused) -
                                 objective.EvaluateWithGradient(backward, unused)) / (2 * h);
      EXPECT_NEAR(gradient(i), difference, 1e-6 * std::max(1.0, std::fabs(difference)));
    }
    EXPECT_NEAR(objective.EvaluateWithGradient(x, gradient), NaiveObjective(p, x), 1e-10);
  }
}

TEST(LogisticObjective, AtZeroIsNLog2AndTheGradientReplacesWhatWasThere) {
  const Problem p = RandomProblem(5, 25, 3, 2.0);
  const LogisticRegressionWithPriorFunction objective(p.phi, p.targets, p.alpha);
  // Wrong in shape and full of 123, so a call that added to the old contents or kept the old size
  // would be caught.
  arma::mat gradient(7, 2, arma::fill::value(123.0));
  const double f = objective.EvaluateWithGradient(arma::zeros(3, 1), gradient);
  // With all coefficients at 0 the penalty vanishes and each of the 25 rows costs log 2, about
  // 17.33 in total.
  EXPECT_NEAR(f, 25 * std::log(2.0), 1e-12);
  ASSERT_EQ(gradient.n_rows, 3u);
  ASSERT_EQ(gradient.n_cols, 1u);
  // The sigmoid is 0.5 in every row, which leaves phi' (0.5 - t) and no contribution from the
  // prior.
  EXPECT_TRUE(arma::approx_equal(gradient, p.phi.t() * (0.5 - p.targets), "absdiff", 1e-14));
}

TEST(LogisticObjective, StaysFiniteAndExactAtHugePredictors) {
  // x = 800 gives the predictors 800, -800, 1000, -1000.
  const arma::mat phi = arma::vec{1.0, -1.0, 1.25, -1.25};
  // The first two labels contradict their predictors and the last two agree with them, so the loss
  // is met at its linear end and at its vanishing end, for both signs of the predictor.
  const arma::vec targets = {0, 1, 1, 0};
  const arma::vec alpha = {0.5};
  const LogisticRegressionWithPriorFunction objective(phi, targets, alpha);
  arma::mat gradient;
  const arma::mat x(1, 1, arma::fill::value(800.0));
  const double f = objective.EvaluateWithGradient(x, gradient);
  // Data part: 800 + 800 + 0 + 0; prior: 0.25 * 800^2. Gradient: 1 + 1 + 0 + 0, plus 0.5 * 800.
  EXPECT_EQ(f, 1600.0 + 0.25 * 640000.0);
  ASSERT_EQ(gradient.n_elem, 1u);
  EXPECT_EQ(gradient(0), 2.0 + 400.0);
}

// --- Posterior mode ------------------------------------------------------------------------------

using korvane::ModeSearch;

// Every property below holds for both searches.
class ModeSearches : public testing::TestWithParam<ModeSearch> {};

INSTANTIATE_TEST_SUITE_P(LaplacePosteriorMode, ModeSearches,
                         testing::Values(ModeSearch::QuasiNewton, ModeSearch::Newton),
                         [](const testing::TestParamInfo<ModeSearch>& info) {
                           return info.param == ModeSearch::Newton ? "Newton" : "QuasiNewton";
                         });

korvane::LaplaceModeResult ModeOf(const Problem& p, const arma::vec& start, ModeSearch search,
                                  const std::function<bool()>& interruption_check = {}) {
  return LaplacePosteriorMode(p.phi, p.targets, start, p.alpha, korvane::Bernoulli,
                              interruption_check, search);
}

TEST_P(ModeSearches, RefuseAnyOtherLikelihoodBeforeAnyWork) {
  // Inconsistent sizes: any work done before the check would fail differently.
  const arma::mat phi = draws::Normal(4, 2);
  // A 4 by 2 phi calls for 4 targets, 2 starting values and 2 precisions; these have 3, 5 and 1.
  // Armadillo's size errors are std::logic_error, which MessageOf would not catch as
  // std::invalid_argument.
  const arma::vec targets(3, arma::fill::zeros), mu_start(5, arma::fill::zeros);
  const arma::vec alpha(1, arma::fill::ones);
  for (const korvane::Likelihood likelihood :
       {korvane::Gaussian, static_cast<korvane::Likelihood>(7)}) {
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] {
                LaplacePosteriorMode(phi, targets, mu_start, alpha, likelihood, {}, GetParam());
              }),
              "LaplacePosteriorMode got unknown likelihood");
  }
}

TEST(LaplacePosteriorMode, RefusesMoreFunctionsThanTheOptimiserCanCount) {
  // The cast comes before the + 1, which would overflow in int. With zero rows the matrix can have
  // 2147483648 columns without needing memory for them.
  const arma::mat phi(0, static_cast<arma::uword>(INT_MAX) + 1);  // no elements allocated
  const arma::vec empty;
  EXPECT_EQ(MessageOf<std::invalid_argument>(
                [&] { LaplacePosteriorMode(phi, empty, empty, empty, korvane::Bernoulli); }),
            "LaplacePosteriorMode supports at most 2147483647 in-model functions");
}

TEST_P(ModeSearches, ObjectiveErrorsCrossTheSearchAsTheLibrarysOwn) {
  const Problem p = RandomProblem(2, 20, 3, 1.0);
  const arma::vec too_long(4, arma::fill::zeros);
  // Four starting values for three columns: the size error raised by Armadillo has to come out of
  // either search with its type unchanged.
  EXPECT_THROW(ModeOf(p, too_long, GetParam()), std::logic_error);
  Problem short_targets = p;
  // One target fewer than the 20 rows, so this time the mismatch lies in the data and not in the
  // start.
  short_targets.targets = p.targets.head(19);
  EXPECT_THROW(ModeOf(short_targets, arma::zeros(3), GetParam()), std::logic_error);
}

TEST_P(ModeSearches, AgreeWithNewtonAndApproximateThere) {
  struct Case {
    arma::uword seed, n, m;
    double alpha_scale;
    double start_scale;
  };
  // The last two start where full Newton steps overshoot: the predictors saturate, the
  // curvature nearly vanishes, and a whole step lands where the objective is far larger.
  const std::vector<Case> cases = {
      {1, 40, 1, 1.0, 0.0},     {2, 60, 3, 0.01, 0.0},  {3, 60, 6, 1.0, 5.0},
      {4, 15, 8, 100.0, 1.0},   {5, 200, 4, 0.1, -3.0}, {9, 80, 2, 0.001, 40.0},
      {10, 120, 5, 0.01, -25.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", M = " + std::to_string(c.m));
    const Problem p = RandomProblem(c.seed, c.n, c.m, c.alpha_scale);
    const arma::vec newton = NewtonMode(p);
    // Confirms that the reference converged before anything is compared with it; its iteration
    // limit alone would not guarantee that.
    ASSERT_LT(arma::norm(NaiveGradient(p, newton)), 1e-10);
    // The same value in every coefficient: a scale of 40 with two functions starts at (40, 40).
    const arma::vec start = c.start_scale * arma::ones(c.m);

    const korvane::LaplaceModeResult mode = ModeOf(p, start, GetParam());

    ASSERT_EQ(mode.mu.n_elem, c.m);
    // The quasi-Newton search may also end on a relative decrease below 1e-15.
    const double gradient_bound = GetParam() == ModeSearch::Newton ? 1e-6 : 1e-5;
    EXPECT_LT(arma::norm(NaiveGradient(p, mode.mu)), gradient_bound);
    // Relative to the mode where its norm exceeds 1 and absolute below that, so a mode near zero
    // does not demand an impossible precision.
    EXPECT_LT(arma::norm(mode.mu - newton), 1e-5 * std::max(1.0, arma::norm(newton)));

    ASSERT_EQ(mode.U.n_rows, c.m);
    ASSERT_EQ(mode.U.n_cols, c.m);
    EXPECT_TRUE(mode.U.is_trimatu());
    // A positive diagonal makes the upper factor unique, so together with the product below this
    // pins down U itself.
    EXPECT_TRUE(arma::all(mode.U.diag() > 0));
    // Taken at the mode returned and not at the reference: the two may differ by about 1e-5, far
    // too much for the tolerance of 1e-12.
    const arma::mat hessian = NaiveHessian(p, mode.mu);
    EXPECT_TRUE(arma::approx_equal(mode.U.t() * mode.U, hessian, "reldiff", 1e-12));

    // The predictor and its terms are those at the mode returned.
    EXPECT_TRUE(arma::approx_equal(mode.predictor, p.phi * mode.mu, "both", 1e-12, 1e-12));
    // Recomputed from the returned predictor rather than from phi * mu, whose rounding may differ;
    // that is what allows exact equality.
    const korvane::LogisticTerms terms = korvane::LogisticTermsOf(mode.predictor);
    EXPECT_TRUE(arma::all(mode.terms.sigmoid == terms.sigmoid));
    EXPECT_TRUE(arma::all(mode.terms.softplus == terms.softplus));
    EXPECT_TRUE(arma::all(mode.terms.weights == terms.weights));
  }
}

TEST_P(ModeSearches, SingleFunctionFactorIsTheRootOfTheCurvature) {
  const Problem p = RandomProblem(8, 50, 1, 0.3);
  const korvane::LaplaceModeResult mode = ModeOf(p, arma::zeros(1), GetParam());
  // With one column the precision is a single number, the weighted sum of squares plus alpha, and
  // its Cholesky factor is the square root.
  const double curvature =
      arma::accu(NaiveWeights(p.phi, mode.mu) % arma::square(p.phi)) + p.alpha(0);
  ASSERT_EQ(mode.U.n_elem, 1u);
  EXPECT_NEAR(mode.U(0, 0), std::sqrt(curvature), 1e-13 * std::sqrt(curvature));
}

TEST_P(ModeSearches, StartAtTheModeStaysPut) {
  const Problem p = RandomProblem(6, 50, 3, 0.5);
  const arma::vec newton = NewtonMode(p);
  int steps = 0;
  const korvane::LaplaceModeResult mode =
      ModeOf(p, newton, GetParam(), [&steps] { return ++steps < 0; });
  EXPECT_TRUE(arma::all(mode.mu == newton));
  EXPECT_EQ(steps, 0);
}

TEST_P(ModeSearches, EmptyModelGivesEmptyResults) {
  const arma::vec empty;
  // Ten rows and no columns: the predictor is 0 in each row, which makes each weight 0.5 * 0.5 =
  // 0.25 exactly.
  const Problem p{arma::mat(10, 0), arma::vec(10, arma::fill::ones), empty};
  const korvane::LaplaceModeResult mode = ModeOf(p, empty, GetParam());
  EXPECT_TRUE(mode.mu.is_empty());
  EXPECT_TRUE(mode.U.is_empty());
  EXPECT_TRUE(arma::all(mode.terms.weights == 0.25));
}

TEST_P(ModeSearches, SingularPrecisionReportsTheFactorisationFailure) {
  // A zero column with zero prior precision: flat objective, precision exactly 0.
  const Problem p{arma::mat(6, 1, arma::fill::zeros), {0, 1, 0, 1, 1, 0}, {0.0}};
  // The text is that of Armadillo's chol for a matrix that is not positive definite. Both searches
  // must let the error out rather than return a mode without a usable factor.
  EXPECT_EQ(MessageOf<std::runtime_error>([&] { ModeOf(p, arma::zeros(1), GetParam()); }),
            "chol(): decomposition failed");
}

TEST(NewtonPosteriorMode, FromNearTheModeTakesAHandfulOfSteps) {
  // Where a fit restarts it after an action: the previous mode, moved a little.
  for (const arma::uword m : {2, 6, 12}) {
    SCOPED_TRACE("M = " + std::to_string(m));
    const Problem p = RandomProblem(40 + m, 300, m, 0.5);
    draws::Seed(m);
    // Moves each coefficient by about a tenth of its size: a coefficient of 2 with a draw of -1
    // starts at 1.8.
    const arma::vec start = NewtonMode(p) % (1.0 + 0.1 * draws::Normal(m));
    int steps = 0;
    const korvane::LaplaceModeResult mode =
        ModeOf(p, start, ModeSearch::Newton, [&steps] { return ++steps < 0; });
    EXPECT_LT(arma::norm(NaiveGradient(p, mode.mu)), 1e-6);
    // At least one step shows that the moved start was not already accepted and that the counter
    // is really called.
    EXPECT_GE(steps, 1);
    EXPECT_LE(steps, 5);
  }
}

TEST(NewtonPosteriorMode, ReachesTheGradientToleranceWhereTheObjectiveHidesTheLastDecrease) {
  // Rows that count 1e8 times: the objective is about 1e8, and the last steps to a gradient norm
  // of 1e-6 promise decreases far below its rounding, which then decides a decrease test.
  const arma::mat phi = arma::mat{{0.8, 0.3},  {-1.3, 0.9}, {0.4, -0.5}, {0.6, 0.4},
                                  {0.3, 0.0},  {0.5, -0.7}, {-0.2, -0.5}, {0.6, 0.0},
                                  {-0.3, -0.8}, {-0.3, 0.0}, {-0.3, 1.3},  {1.0, -2.7}};
  const arma::vec targets{0, 1, 0, 0, 0, 0, 1, 0, 1, 1, 1, 0};
  const arma::vec alpha{1.0, 1.0};
  // At zero the objective is 12 * 1e8 * log 2, about 8.3e8, where neighbouring doubles are some
  // 1e-7 apart. Near the tolerance a step promises roughly gradient^2 / curvature, on the order of
  // 1e-12 / 1e8 = 1e-20, which the objective cannot show.
  const arma::vec row_weights(12, arma::fill::value(1e8));
  int steps = 0;
  const korvane::LaplaceModeResult mode = korvane::NewtonPosteriorMode(
      phi, targets, arma::zeros(2), alpha, [&steps] { return ++steps < 0; }, row_weights);
  // Written out because NaiveGradient has no row weights: each residual counts 1e8 times, while
  // the prior term counts once.
  const arma::vec gradient =
      phi.t() * (row_weights % (NaiveSigmoid(phi * mode.mu) - targets)) + alpha % mode.mu;
  EXPECT_LT(arma::norm(gradient), 1e-6);
  // A search that kept rejecting or repeating steps because of rounding would exceed this count
  // even if it ended close to the mode.
  EXPECT_LT(steps, 50);
}

// --- Binary first stage of the full statistics ---------------------------------------------------

struct StageInput {
  arma::mat basis;  // unit-norm columns
  // Columns of basis in the model, in model order. The order need not be ascending, and alpha and
  // the results follow it.
  arma::uvec used;
  arma::vec targets;
  arma::vec alpha;
};

StageInput RandomStageInput(arma::uword seed, arma::uword n, arma::uword b,
                            const arma::uvec& used) {
  draws::Seed(seed);
  StageInput input;
  input.basis = arma::normalise(draws::Normal(n, b));
  input.used = used;
  // The labels are 1 with probability 0.4 and do not depend on the basis.
  input.targets = arma::conv_to<arma::vec>::from(draws::Uniform(n) < 0.4);
  input.alpha = arma::linspace(0.5, 1.5, used.n_elem);
  return input;
}

TEST(BernoulliPosteriorStage, MatchesADenseComputationAtTheMode) {
  const std::vector<StageInput> inputs = {
      RandomStageInput(21, 40, 6, {4, 1}),
      RandomStageInput(22, 80, 9, {0, 8, 3, 5}),
      RandomStageInput(23, 30, 3, {2}),
  };
  for (const ModeSearch search : {ModeSearch::QuasiNewton, ModeSearch::Newton}) {
    for (const StageInput& in : inputs) {
      SCOPED_TRACE("M = " + std::to_string(in.used.n_elem) +
                   (search == ModeSearch::Newton ? ", Newton search" : ", quasi-Newton search"));
      const arma::mat phi = in.basis.cols(in.used);
      const arma::uword n = phi.n_rows, m = phi.n_cols, b = in.basis.n_cols;
      korvane::Korvane::FullStatisticsResult result;
      const korvane::PosteriorStage stage = korvane::BernoulliPosteriorStage(
          fixtures::UnitColumns(in.basis), phi, in.targets, arma::vec(), arma::zeros(m), in.alpha,
          result, {}, search);

      const Problem p{phi, in.targets, in.alpha};
      EXPECT_LT(arma::norm(result.mu - NewtonMode(p)), 1e-5);

      // Everything from here on is recomputed at result.mu. The mode itself agrees with the
      // reference to 1e-5, but the statistics must match their own mode far more closely.
      const arma::vec a = phi * result.mu;
      const arma::vec y = NaiveSigmoid(a);
      const arma::vec w = y % (1.0 - y);
      const arma::mat W = arma::diagmat(w);
      const arma::mat hessian = phi.t() * W * phi + arma::diagmat(in.alpha);
      const arma::mat sigma = arma::inv_sympd(hessian);

      ASSERT_EQ(result.laplace_weights.n_elem, n);
      // The weights y (1 - y) peak at 0.25, where y is 0.5.
      EXPECT_TRUE(arma::all(result.laplace_weights >= 0 && result.laplace_weights <= 0.25));
      EXPECT_TRUE(arma::approx_equal(result.laplace_weights, w, "reldiff", 1e-12));

      EXPECT_TRUE(arma::approx_equal(result.sigma, sigma, "reldiff", 1e-10));
      // Ui is the inverse of the upper factor U. From U' U = H it follows that inv(H) = Ui * Ui',
      // with the transpose on the right.
      EXPECT_TRUE(arma::approx_equal(stage.Ui * stage.Ui.t(), result.sigma, "reldiff", 1e-12));
      EXPECT_TRUE(stage.Ui.is_trimatu());
      EXPECT_TRUE(arma::approx_equal(stage.U_diagonal, arma::chol(hessian).eval().diag(),
                                     "reldiff", 1e-10));

      // The log-likelihood at the mode without the prior term, so it is negative here. The
      // logarithms are finite because the predictors are moderate.
      EXPECT_NEAR(stage.data_term,
                  arma::accu(in.targets % arma::log(y) + (1.0 - in.targets) % arma::log(1.0 - y)),
                  1e-10);

      const arma::mat weighted_phi = W * phi;
      // One row per column of the whole basis and one column per function in the model, hence b by
      // m.
      EXPECT_TRUE(arma::approx_equal(result.beta_basis_phi, in.basis.t() * weighted_phi, "absdiff",
                                     1e-13));
      ASSERT_EQ(result.S.n_elem, b);
      ASSERT_EQ(result.Q.n_elem, b);
      // Runs over the whole basis, so functions already in the model are checked by the same
      // formulas as the candidates outside it.
      for (arma::uword j = 0; j < b; ++j) {
        const arma::vec column = in.basis.col(j);
        const arma::vec projected = weighted_phi.t() * column;
        // The weighted square of the column less the part the model already explains: c' W c -
        // (phi' W c)' sigma (phi' W c).
        const double sparsity =
            arma::as_scalar(column.t() * W * column - projected.t() * sigma * projected);
        EXPECT_NEAR(result.S(j), sparsity, 1e-10) << "candidate " << j;
        // The column against the plain residual t - y; the weights W do not enter here, unlike in
        // S.
        EXPECT_NEAR(result.Q(j), arma::dot(column, in.targets - y), 1e-12) << "candidate " << j;
      }
    }
  }
}

TEST(BernoulliPosteriorStage, EmptyModelWeighsEveryObservationByAQuarter) {
  const StageInput in = RandomStageInput(31, 12, 4, arma::uvec());
  // Twelve rows and no columns, so the predictor is 0 and the predicted probability 0.5 for each
  // observation.
  const arma::mat phi(12, 0);
  korvane::Korvane::FullStatisticsResult result;
  const korvane::PosteriorStage stage = korvane::BernoulliPosteriorStage(
      fixtures::UnitColumns(in.basis), phi, in.targets, arma::vec(), arma::vec(), arma::vec(),
      result, {}, ModeSearch::QuasiNewton);
  EXPECT_TRUE(arma::approx_equal(result.laplace_weights, arma::vec(12, arma::fill::value(0.25)),
                                 "absdiff", 1e-16));
  // Unit-norm columns, nothing explained by the model.
  EXPECT_TRUE(arma::approx_equal(result.S, arma::vec(4, arma::fill::value(0.25)), "absdiff",
                                 1e-15));
  // With every probability at 0.5 the residuals are +0.5 or -0.5, and Q is their product with the
  // basis.
  EXPECT_TRUE(arma::approx_equal(result.Q, in.basis.t() * (in.targets - 0.5), "absdiff", 1e-15));
  // Each of the 12 observations contributes log 0.5 whatever its label, about -8.32 in total.
  EXPECT_NEAR(stage.data_term, -12 * std::log(2.0), 1e-12);
  EXPECT_TRUE(result.mu.is_empty());
  EXPECT_TRUE(stage.Ui.is_empty());
  // The shape must stay 4 by 0 rather than collapse to 0 by 0, so that the row count still matches
  // the basis.
  EXPECT_EQ(result.beta_basis_phi.n_rows, 4u);
  EXPECT_EQ(result.beta_basis_phi.n_cols, 0u);
}

}  // namespace
