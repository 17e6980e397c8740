// Whole Gaussian fits: results in the caller's column units and ascending column order, the bias
// column, the iteration limit and the stopping rule, and failures that keep the previous results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <optional>
#include <vector>

#include "fixtures.hpp"

namespace {

using fixtures::RelativelyClose;
using korvane::Korvane;

// Caller columns of very different norms; targets mostly from column 5, which therefore starts
// the model, with smaller parts from columns 1 and 3 that enter it later.
struct CallerProblem {
  // Column j is the working column j multiplied by norms(j), so results on this basis differ from
  // those on the working basis only by known factors.
  arma::mat basis;
  arma::vec targets;
  arma::vec norms;
};

CallerProblem MakeCallerProblem() {
  // The pairs are column and weight, and 0.2 is the noise level that the fixed-noise tests below
  // pass to the estimator as noise_std.
  const fixtures::Problem p =
      fixtures::MakeProblem(40, 8, {{5, 3.0}, {1, 1.2}, {3, -0.8}}, 0.2, 3);
  const arma::vec norms = {3.0, 0.5, 7.0, 1.0, 2.5, 0.2, 4.0, 1.5};
  // Multiplying by a diagonal matrix on the right scales columns, not rows: column 2 grows by 7
  // and column 5 shrinks to a fifth. The strongest column is thus among the shortest, so a fit
  // that compared unscaled columns would rank them differently.
  return {p.basis * arma::diagmat(norms), p.targets, norms};
}

Korvane Estimator(int iterations, bool use_bias, bool fixed_noise = false,
                  std::optional<double> noise_std = std::nullopt, bool verbose = false) {
  // The literal false and true are prioritize_addition and prioritize_deletion. StopsOn below
  // repeats this choice, so the two must change together.
  return Korvane(korvane::Gaussian, iterations, use_bias, verbose, false, true, fixed_noise,
                 noise_std);
}

TEST(Driver, ResultsArePosteriorOfTheirOwnPrecisionsInCallerUnitsAndColumnOrder) {
  const CallerProblem p = MakeCallerProblem();
  // Fixing the noise standard deviation at 0.2 makes beta known in advance, 1 / 0.04 = 25, so the
  // posterior can be recomputed from alpha and the basis alone.
  Korvane estimator = Estimator(200, false, true, 0.2);
  estimator.Inference(p.basis, p.targets);
  ASSERT_EQ(estimator.status, 0);
  const arma::uvec& idx = estimator.relevant_idx;
  ASSERT_GE(idx.n_elem, 3u);
  EXPECT_TRUE(idx.is_sorted("strictascend"));

  // The model starts with column 5, so its internal order is not ascending.
  const arma::mat working = fixtures::WithUnitColumns(p.basis);
  // Initialize is called directly to see which column starts the model, since relevant_idx shows
  // the order only after sorting.
  double log_marginal = 0;
  arma::vec gamma;
  ASSERT_EQ(estimator.Initialize(fixtures::UnitColumns(working), working.t() * p.targets, p.targets, log_marginal, gamma)
                .used(0),
            5u);
  // Column 5 came first internally, yet a smaller index is reported first. This proves that the
  // fit had something to reorder; without it, a driver that forgot to sort the results could pass.
  ASSERT_LT(idx(0), 5u);

  const double beta = 1 / (0.2 * 0.2);
  EXPECT_NEAR(estimator.beta, beta, 1e-12 * beta);
  // The reported precision is the internal one over the squared scale c; the prior precision of
  // a weight on the caller's column is the internal one times c^2.
  const arma::vec c = p.norms(idx);
  // Going from the reported value to the prior precision takes the factor c^4, hence the square of
  // a square. With c = 0.5 and an internal precision of 8, the report is 8 / 0.25 = 32 and the
  // prior precision 8 * 0.25 = 2, which is 32 * 0.0625.
  const arma::vec prior_precision = estimator.alpha % arma::square(arma::square(c));
  const arma::mat phi = p.basis.cols(idx);
  // The usual Gaussian posterior on the caller's own columns. If mean, covariance and alpha were
  // not sorted and rescaled consistently with relevant_idx, this dense result would disagree with
  // them.
  const arma::mat covariance =
      arma::inv_sympd(beta * phi.t() * phi + arma::diagmat(prior_precision));
  EXPECT_TRUE(RelativelyClose(estimator.covariance, covariance, 1e-8));
  EXPECT_TRUE(RelativelyClose(estimator.mean, beta * covariance * phi.t() * p.targets, 1e-8));
  // A fit that ends by the stopping rule has one trace entry per counted iteration. At the limit
  // the two differ by one, as the tests further down show.
  EXPECT_EQ(estimator.n_iter, static_cast<int>(estimator.log_marginal_likelihood_trace.n_elem));
}

TEST(Driver, ScalingCallerColumnsRescalesTheResultsOnly) {
  const CallerProblem p = MakeCallerProblem();
  // Powers of two leave the working basis bit for bit as it was.
  const arma::vec c = {2.0, 0.25, 8.0, 0.5, 4.0, 16.0, 0.125, 1.0};
  Korvane plain = Estimator(200, false);
  Korvane scaled = Estimator(200, false);
  plain.Inference(p.basis, p.targets);
  scaled.Inference(p.basis * arma::diagmat(c), p.targets);

  ASSERT_EQ(scaled.relevant_idx.n_elem, plain.relevant_idx.n_elem);
  EXPECT_TRUE(arma::all(scaled.relevant_idx == plain.relevant_idx));
  // Both fits chose the same columns, asserted above, so one index vector picks the factors for
  // both.
  const arma::vec c_used = c(plain.relevant_idx);
  // A column multiplied by 8 needs a weight 8 times smaller for the same prediction. The mean is
  // therefore divided by 8, alpha by 64, and a covariance entry by the product of the factors of
  // its row and column.
  EXPECT_TRUE(RelativelyClose(scaled.mean, plain.mean / c_used, 1e-12));
  EXPECT_TRUE(RelativelyClose(scaled.alpha, plain.alpha / arma::square(c_used), 1e-12));
  EXPECT_TRUE(
      RelativelyClose(scaled.covariance, plain.covariance / (c_used * c_used.t()), 1e-12));
  // Noise precision and iteration count do not depend on column units. They can be compared
  // exactly because the working bases are identical to the bit, so both fits take the same path.
  EXPECT_EQ(scaled.beta, plain.beta);
  EXPECT_EQ(scaled.n_iter, plain.n_iter);
  EXPECT_TRUE(RelativelyClose(scaled.log_marginal_likelihood_trace,
                              plain.log_marginal_likelihood_trace, 1e-12));
}

TEST(Driver, BiasColumnStaysInTheModelWithItsStartingPrecision) {
  const CallerProblem p = MakeCallerProblem();
  // Only columns 0 to 4 are kept, which frees index 5 for the bias. The large part of the targets
  // that came from the dropped column 5 is now left unexplained and acts as extra noise.
  const arma::mat basis = p.basis.cols(0, 4);
  const arma::vec targets = 5.0 + p.targets;
  Korvane estimator = Estimator(200, true);
  estimator.Inference(basis, targets);
  ASSERT_FALSE(estimator.relevant_idx.is_empty());
  // The bias is reported under the index just past the caller's columns, here 5. Ascending order
  // puts it last, so tail(1) finds it in every result vector.
  EXPECT_EQ(estimator.relevant_idx.tail(1)(0), 5u);
  const double n = static_cast<double>(targets.n_elem);
  // The working ones column has scale sqrt(N).
  EXPECT_NEAR(estimator.alpha.tail(1)(0), std::numeric_limits<double>::epsilon() / n,
              1e-12 * std::numeric_limits<double>::epsilon() / n);
  // The tolerance is wide because the unexplained part of the targets need not average to zero and
  // shifts the fitted offset.
  EXPECT_NEAR(estimator.mean.tail(1)(0), 5.0, 0.5);
}

TEST(Driver, ZeroIterationsReportTheStartingModelAtTheLimit) {
  const CallerProblem p = MakeCallerProblem();
  Korvane estimator = Estimator(0, false, false, std::nullopt, true);
  testing::internal::CaptureStdout();
  estimator.Inference(p.basis, p.targets);
  // Output written through C stdio may still sit in its buffer, so it is flushed before the
  // capture ends; otherwise the last lines could be lost.
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  // At the limit n_iter is one more than the number of iterations run, so a limit of 0 gives 1
  // while the trace stays empty.
  EXPECT_EQ(estimator.n_iter, 1);
  EXPECT_EQ(estimator.status, 1);
  EXPECT_TRUE(estimator.log_marginal_likelihood_trace.is_empty());
  EXPECT_TRUE(arma::all(estimator.relevant_idx == arma::uvec({5})));
  // Without a given noise_std the starting noise is a tenth of the targets' standard deviation. A
  // spread of 2 gives 0.2 and so a beta of 25.
  const double spread = arma::stddev(p.targets);
  EXPECT_NEAR(estimator.beta, 1 / std::pow(0.1 * spread, 2), 1e-12 * estimator.beta);
  const std::string tail =
      "Reached maximum iterations (0)\nAction summary: Added 0, Deleted 0, Re-estimated 0\n"
      "Total of 0 log likelihood updates\n";
  // Verbose output also describes the starting model, so only the end is compared. The size is
  // asserted first because substr would be called with a wrapped-around position on a shorter
  // text.
  ASSERT_GE(printed.size(), tail.size());
  EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail);
}

TEST(Driver, StatusTellsTheLimitFromAStopInTheLastAllowedIteration) {
  const CallerProblem p = MakeCallerProblem();
  Korvane unlimited = Estimator(1000, false);
  unlimited.Inference(p.basis, p.targets);
  ASSERT_EQ(unlimited.status, 0);
  // Iterations count from 0, so n_iter is one past the index of the iteration that found nothing
  // to do.
  const int stop = unlimited.n_iter - 1;  // the iteration that stopped the fit
  // A long enough fit keeps the cases below distinct and makes sure that a limit of 1 really cuts
  // it short.
  ASSERT_GT(stop, 2);
  const arma::vec& trace = unlimited.log_marginal_likelihood_trace;
  ASSERT_EQ(trace.n_elem, static_cast<arma::uword>(stop + 1));
  EXPECT_EQ(trace(stop), trace(stop - 1)) << "a stop changes nothing";

  struct Case {
    int iterations, status, n_iter, trace_length;
  };
  // If the fit stops in iteration 10, it reports n_iter 11. A limit of 11 lets that iteration run:
  // status 0, 11 trace entries. A limit of 10 ends just before it: status 1, again n_iter 11, but
  // 10 entries. So n_iter alone cannot tell the two endings apart; status must.
  for (const Case& c : {Case{stop + 1, 0, stop + 1, stop + 1}, Case{stop, 1, stop + 1, stop},
                        Case{1, 1, 2, 1}}) {
    SCOPED_TRACE(c.iterations);
    Korvane limited = Estimator(c.iterations, false);
    limited.Inference(p.basis, p.targets);
    EXPECT_EQ(limited.status, c.status);
    EXPECT_EQ(limited.n_iter, c.n_iter);
    // A tolerance of 0 asks for identical values: the limit may cut the path short but must not
    // alter the steps before it.
    EXPECT_TRUE(arma::approx_equal(limited.log_marginal_likelihood_trace,
                                   trace.head(c.trace_length), "absdiff", 0));
  }
}

// Whether a fit with the default priorities stops on the model a fit ended with: nothing gains,
// or the best move re-estimates a precision by less than 0.1 % while no deletion is pending.
bool StopsOn(const Korvane& fit, const CallerProblem& p) {
  // The reported results are turned back into a model state, so the rule is judged on what the fit
  // returned and not on anything it kept internally.
  const Korvane::ModelState state = fixtures::FromFit(fit, p.basis, p.targets).state;
  fixtures::Proposals proposals = fixtures::EvaluateAll(fit, state);
  const arma::Col<arma::sword>& actions = proposals.actions;
  // A reference, so that the zeroing below changes what index_max sees.
  arma::vec& delta_ml = proposals.delta_ml;
  const bool any_delete = arma::any(actions == korvane::Delete);
  // Deletion has priority: while any column should go, the gains of all other moves are wiped, and
  // the best remaining entry is a deletion or has no gain.
  if (any_delete) delta_ml(arma::find(actions != korvane::Delete)).zeros();
  const arma::uword best = delta_ml.index_max();
  if (delta_ml(best) <= 0) return true;
  if (actions(best) != korvane::Reestimate || any_delete) return false;
  // The precision that maximises the marginal likelihood for this column with the others held
  // fixed. s and theta are indexed by candidate column.
  const double new_alpha = state.s(best) * state.s(best) / state.theta(best);
  // alpha is stored in model order, not by column, so the column's position in used has to be
  // looked up first. as_scalar insists on exactly one match.
  const double alpha = state.alpha(arma::as_scalar(arma::find(state.used == best)));
  // Measured on the log scale, so the size of alpha does not matter: 100 to 100.05 changes the log
  // by 0.0005 and stops, while 100 to 100.2 changes it by about 0.002 and goes on.
  return std::abs(std::log(new_alpha / alpha)) < 1e-3;
}

TEST(Driver, StopsOnTheFirstModelWhereNothingIsWorthDoing) {
  const CallerProblem p = MakeCallerProblem();
  // With the noise held at 0.2 the two fits below share one beta, and StopsOn judges them by their
  // models alone.
  Korvane stopped = Estimator(1000, false, true, 0.2);
  stopped.Inference(p.basis, p.targets);
  ASSERT_EQ(stopped.status, 0);
  EXPECT_TRUE(StopsOn(stopped, p));
  // One iteration earlier the fit still had something to do.
  Korvane previous = Estimator(stopped.n_iter - 2, false, true, 0.2);
  previous.Inference(p.basis, p.targets);
  ASSERT_EQ(previous.status, 1);
  EXPECT_FALSE(StopsOn(previous, p));
}

TEST(Driver, FailedFitsLeaveThePreviousResultsInPlace) {
  const CallerProblem p = MakeCallerProblem();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The matrix is taken by value, so the shared problem stays intact. The single index runs down
  // the columns, so 17 means row 17 of column 0.
  const auto with = [](arma::mat m, arma::uword i, double v) {
    m(i) = v;
    return m;
  };
  enum class Thrown { DimensionError, InvalidArgument, RuntimeError };
  struct Case {
    const char* name;
    arma::mat basis;
    arma::vec targets;
    int iterations;
    Thrown thrown;
    // Compared only for invalid_argument; the other two kinds are told apart by type, and their
    // text is left open.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"targets of the wrong length", p.basis, p.targets.head(39), 50, Thrown::DimensionError, ""},
      {"NaN in the basis", with(p.basis, 17, nan), p.targets, 50, Thrown::InvalidArgument,
       "basis must contain only finite values"},
      {"infinity in the basis", with(p.basis, 0, -inf), p.targets, 50, Thrown::InvalidArgument,
       "basis must contain only finite values"},
      {"NaN target", p.basis, with(p.targets, 39, nan), 50, Thrown::InvalidArgument,
       "targets must contain only finite values"},
      {"infinite target", p.basis, with(p.targets, 3, inf), 50, Thrown::InvalidArgument,
       "targets must contain only finite values"},
      {"negative iteration limit", p.basis, p.targets, -1, Thrown::RuntimeError, ""},
  };

  Korvane estimator = Estimator(50, false);
  estimator.Inference(p.basis, p.targets);
  // A full copy taken after a successful fit. Each case reuses the same estimator, so a result
  // damaged by one failure would also show in the cases after it.
  const Korvane fitted = estimator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each round, since the last case changes the limit and the others need a valid one to
    // reach their own error.
    estimator.iterations = c.iterations;
    try {
      estimator.Inference(c.basis, c.targets);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      // This handler must stay ahead of the next one: invalid_argument derives from logic_error,
      // and the broader handler would otherwise take it. Armadillo reports size mismatches as
      // plain logic_error.
      EXPECT_EQ(c.thrown, Thrown::InvalidArgument);
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::logic_error& e) {
      EXPECT_EQ(c.thrown, Thrown::DimensionError) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.thrown, Thrown::RuntimeError) << e.what();
    }
    // All results are compared exactly, so even a partial update made before the exception would
    // be noticed.
    EXPECT_TRUE(arma::all(estimator.relevant_idx == fitted.relevant_idx));
    EXPECT_TRUE(arma::approx_equal(estimator.mean, fitted.mean, "absdiff", 0));
    EXPECT_TRUE(arma::approx_equal(estimator.covariance, fitted.covariance, "absdiff", 0));
    EXPECT_TRUE(arma::approx_equal(estimator.alpha, fitted.alpha, "absdiff", 0));
    EXPECT_EQ(estimator.beta, fitted.beta);
    EXPECT_EQ(estimator.n_iter, fitted.n_iter);
    EXPECT_EQ(estimator.status, fitted.status);
    EXPECT_TRUE(arma::approx_equal(estimator.log_marginal_likelihood_trace,
                                   fitted.log_marginal_likelihood_trace, "absdiff", 0));
  }
}

TEST(Driver, NegativeIterationLimitFailsOnlyAfterInitialisation) {
  const CallerProblem p = MakeCallerProblem();
  Korvane estimator = Estimator(-1, false, false, std::nullopt, true);
  testing::internal::CaptureStdout();
  EXPECT_THROW(estimator.Inference(p.basis, p.targets), std::runtime_error);
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  // rfind with position 0 tests whether the text starts with this prefix. The starting model was
  // already printed, so the limit is rejected only after initialisation has run.
  EXPECT_EQ(printed.rfind("Initial basis function(s): 5 \nInitial alpha(s): ", 0), 0u) << printed;

  // An initialisation failure comes first.
  Korvane bad_noise = Estimator(-1, false, false, -1.0);
  try {
    bad_noise.Inference(p.basis, p.targets);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Error: noise_std must be positive");
  }
}

}  // namespace
