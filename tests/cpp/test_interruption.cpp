// A fit whose interruption check answers true ends with FitInterrupted, from the driver's loop or
// from inside a posterior-mode search, and leaves the previous results in place.
#include <gtest/gtest.h>

#include "engine/korvane.hpp"
#include "laplace/posterior_mode.hpp"
#include "random_draws.hpp"

namespace {

struct Problem {
  arma::mat basis;
  arma::vec targets;
};

Problem Classification(arma::uword n, arma::uword c) {
  draws::Seed(7);
  Problem p{draws::Normal(n, c), arma::vec(n)};
  // The label is 1 where column 0 plus noise of half its spread is positive, so that column is
  // informative without separating the classes.
  p.targets = arma::conv_to<arma::vec>::from(p.basis.col(0) + 0.5 * draws::Normal(n) > 0);
  return p;
}

TEST(Interruption, EitherSearchForTheModeStopsWhenAsked) {
  const Problem p = Classification(60, 3);
  for (const korvane::ModeSearch search :
       {korvane::ModeSearch::QuasiNewton, korvane::ModeSearch::Newton}) {
    int asked = 0;
    // True on the second call alone. A search that ignored the answer would run on, and the count
    // of 2 below shows that nothing is asked after the stop.
    const auto interrupt_on_second_step = [&asked] { return ++asked == 2; };
    EXPECT_THROW(korvane::LaplacePosteriorMode(p.basis, p.targets, arma::zeros(3), arma::ones(3),
                                               korvane::Bernoulli, interrupt_on_second_step,
                                               search),
                 korvane::FitInterrupted);
    EXPECT_EQ(asked, 2);
  }
}

TEST(Interruption, FitEndsAndKeepsThePreviousResults) {
  for (const korvane::Likelihood likelihood : {korvane::Gaussian, korvane::Bernoulli}) {
    SCOPED_TRACE(likelihood);
    const Problem p = Classification(80, 20);
    korvane::Korvane est(likelihood, 1000, true, false, false, true, false, std::nullopt);
    est.Inference(p.basis, p.targets);
    // Copies, so that they still hold the first fit's results after the interrupted one.
    const arma::uvec kept = est.relevant_idx;
    const arma::vec mean = est.mean;

    int asked = 0;
    // Answers true from the fourth call on, which lets the second fit get under way before it is
    // ended.
    est.interruption_check = [&asked] { return ++asked > 3; };
    EXPECT_THROW(est.Inference(p.basis, p.targets), korvane::FitInterrupted);
    EXPECT_GT(asked, 3);
    EXPECT_TRUE(arma::all(est.relevant_idx == kept));
    EXPECT_TRUE(arma::approx_equal(est.mean, mean, "absdiff", 0.0));

    // The old check must be replaced first: its count is already past 3 and would end this fit at
    // its first question.
    est.interruption_check = [] { return false; };
    est.Inference(p.basis, p.targets);
    EXPECT_TRUE(arma::all(est.relevant_idx == kept));
  }
}

}  // namespace
