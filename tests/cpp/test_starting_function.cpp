// The choice of the starting function: the largest |basis' t| wins, the lowest index among equal
// maxima, and a NaN never.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/korvane.hpp"
#include "fixtures.hpp"

namespace {

TEST(StartingFunction, LowestIndexWinsTiesAndNaNNeverWins) {
  // Columns of exact halves, so every product below is exact whatever the summation order.
  const arma::vec flat = {0.5, 0.5, 0.5, 0.5};
  const arma::vec step = {0.5, 0.5, -0.5, -0.5};
  const arma::vec alternating = {0.5, -0.5, 0.5, -0.5};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const arma::vec with_nan = {nan, 0.5, 0.5, 0.5};
  const arma::vec targets = {3, 3, -1, -1};  // |basis' t| = 2 (flat), 4 (step), 0 (alternating)

  struct Case {
    const char* name;
    std::vector<arma::vec> columns;
    arma::uword start;
  };
  const std::vector<Case> cases = {
      {"two equal maxima", {flat, step, step, alternating}, 1},
      {"equal maxima of opposite sign", {alternating, -step, flat, step}, 1},
      {"NaN first", {with_nan, flat, step, step}, 2},
      {"NaN between", {flat, step, with_nan, step}, 1},
  };
  korvane::Korvane estimator(korvane::Gaussian, 10, false, false, false, true, false,
                             std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arma::mat basis(4, c.columns.size());
    for (arma::uword j = 0; j < c.columns.size(); ++j) basis.col(j) = c.columns[j];
    double log_marginal = 0;
    arma::vec gamma;
    const korvane::Korvane::ModelState state =
        estimator.Initialize(fixtures::UnitColumns(basis), basis.t() * targets, targets, log_marginal, gamma);
    ASSERT_EQ(state.used.n_elem, 1u);
    EXPECT_EQ(state.used(0), c.start);
  }
}

}  // namespace
