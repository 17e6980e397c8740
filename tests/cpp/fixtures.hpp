// Shared pieces of the engine tests: small Gaussian problems on a working basis, model states
// computed from scratch for a chosen model, and a relative comparison of matrices.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "engine/korvane.hpp"
#include "random_draws.hpp"

namespace fixtures {

using korvane::Korvane;

// Every column divided by its Euclidean norm, as the driver prepares its working basis.
inline arma::mat WithUnitColumns(arma::mat columns) {
  columns.each_row() /= arma::sqrt(arma::sum(arma::square(columns), 0));
  return columns;
}

// A matrix whose columns already have unit norm, seen by the steps of a fit as their working
// basis (every scale 1, no bias column). Converts to the step argument for the life of the
// full expression that creates it.
class UnitColumns {
 public:
  explicit UnitColumns(const arma::mat& columns)
      : source_(columns), basis_(source_, arma::ones(columns.n_cols), false) {}
  UnitColumns(const UnitColumns&) = delete;
  UnitColumns& operator=(const UnitColumns&) = delete;
  operator const korvane::WorkingBasis&() const { return basis_; }

 private:
  korvane::ColumnMajorColumns source_;
  korvane::WorkingBasis basis_;
};

// A working basis and targets drawn from some of its columns plus noise.
struct Problem {
  arma::mat basis;
  arma::vec targets;
  arma::vec basis_targets;
};

inline Problem MakeProblem(arma::uword n, arma::uword b,
                           const std::vector<std::pair<arma::uword, double>>& weights,
                           double noise_std, arma::uword seed) {
  draws::Seed(seed);
  Problem p;
  p.basis = WithUnitColumns(draws::Normal(n, b));
  p.targets = noise_std * draws::Normal(n);
  for (const auto& [column, weight] : weights) p.targets += weight * p.basis.col(column);
  p.basis_targets = p.basis.t() * p.targets;
  return p;
}

// A Gaussian estimator with the default priorities and free noise unless told otherwise.
inline Korvane GaussianEstimator(bool verbose = false, bool fixed_noise = false,
                                 std::optional<double> noise_std = std::nullopt) {
  return Korvane(korvane::Gaussian, 1000, false, verbose, false, true, fixed_noise, noise_std);
}

// What the driver holds for one model: the state and its log marginal likelihood and gamma.
struct Snapshot {
  Korvane::ModelState state;
  double log_marginal = 0;
  arma::vec gamma;
};

// The state of the model (used, alpha) under noise precision beta, computed from scratch.
inline Snapshot FromScratch(const Korvane& estimator, const Problem& p, const arma::uvec& used,
                            const arma::vec& alpha, double beta) {
  Snapshot snap;
  Korvane::ModelState& state = snap.state;
  state.used = used;
  state.alpha = alpha;
  state.beta = beta;
  state.phi = p.basis.cols(used);
  state.basis_phi = p.basis.t() * state.phi;
  Korvane::FullStatisticsResult stats =
      estimator.ComputeFullStatistics(UnitColumns(p.basis), state.phi, p.targets, used, state.basis_phi,
                                      p.basis_targets, arma::vec(), alpha, beta);
  state.mu = stats.mu;
  state.sigma = stats.sigma;
  state.S = stats.S;
  state.Q = stats.Q;
  state.s = stats.s;
  state.q = stats.q;
  state.theta = stats.theta;
  state.beta_basis_phi = stats.beta_basis_phi;
  state.laplace_weights = stats.laplace_weights;
  snap.log_marginal = stats.log_marginal;
  snap.gamma = stats.gamma;
  return snap;
}

// The model a finished fit reports, taken back to the working basis and recomputed from scratch.
// The reported precisions are the internal ones divided by the squared column norms.
inline Snapshot FromFit(const Korvane& fit, const arma::mat& caller_basis,
                        const arma::vec& targets) {
  const arma::vec norms = arma::sqrt(arma::sum(arma::square(caller_basis), 0)).t();
  Problem working{WithUnitColumns(caller_basis), targets, arma::vec()};
  working.basis_targets = working.basis.t() * targets;
  return FromScratch(fit, working, fit.relevant_idx,
                     fit.alpha % arma::square(norms(fit.relevant_idx)), fit.beta);
}

// The proposals of one iteration: the three evaluations on zero-filled vectors, as the driver
// makes them.
struct Proposals {
  arma::vec delta_ml;
  arma::Col<arma::sword> actions;
};

inline Proposals EvaluateAll(const Korvane& estimator, const Korvane::ModelState& state) {
  Proposals out{arma::zeros(state.S.n_elem), arma::Col<arma::sword>(state.S.n_elem).zeros()};
  estimator.EvaluateReestimates(state, out.delta_ml, out.actions);
  estimator.EvaluateDeletions(state, out.delta_ml, out.actions);
  estimator.EvaluateAdditions(state, out.delta_ml, out.actions);
  return out;
}

// actual agrees with expected to within tolerance times the largest magnitude in expected.
inline ::testing::AssertionResult RelativelyClose(const arma::mat& actual,
                                                  const arma::mat& expected, double tolerance) {
  if (arma::size(actual) != arma::size(expected))
    return ::testing::AssertionFailure() << "sizes differ: " << arma::size(actual) << " vs "
                                         << arma::size(expected);
  const double scale = expected.is_empty() ? 0.0 : arma::abs(expected).max();
  const double error = actual.is_empty() ? 0.0 : arma::abs(actual - expected).max();
  if (error <= tolerance * scale) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "largest difference " << error << " exceeds "
                                       << tolerance << " x " << scale;
}

}  // namespace fixtures
