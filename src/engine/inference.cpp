// One whole fit: preparation of the working basis, the sequential marginal-likelihood
// maximisation loop, and the results in the caller's column units.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/korvane.hpp"

namespace korvane {

namespace {

// Whether any candidate proposes the action with a positive gain; a scan, so that no
// temporary of the candidates' length is made in every iteration. A proposal that gains
// nothing (a deletion of a function whose precision is already so large that rounding leaves
// its gain at zero or below) is no move at all: were it to take priority, it would hide every
// other action and end the fit while they still gain.
bool ProposesGain(const arma::Col<arma::sword>& candidate_actions, const arma::vec& delta_ml,
                  Action action) {
  for (arma::uword b = 0; b < candidate_actions.n_elem; ++b)
    if (candidate_actions(b) == action && delta_ml(b) > 0) return true;
  return false;
}

// Hides the proposals that the priority settings rank below the proposed additions or
// deletions; only the gains are zeroed, the proposals stay.
void MaskByPriority(bool prioritize_addition, bool prioritize_deletion, bool any_add,
                    bool any_delete, const arma::Col<arma::sword>& candidate_actions,
                    arma::vec& delta_ml) {
  auto hide = [&](Action action) {
    for (arma::uword b = 0; b < delta_ml.n_elem; ++b)
      if (candidate_actions(b) == action) delta_ml(b) = 0;
  };
  if (prioritize_addition && any_add) {
    hide(Reestimate);
    if (!prioritize_deletion) hide(Delete);
  } else if (prioritize_deletion && any_delete) {
    hide(Reestimate);
    if (!prioritize_addition) hide(Add);
  }
}

void CheckSampleWeights(const arma::vec& sample_weights, arma::uword n_rows) {
  if (sample_weights.is_empty()) return;
  if (sample_weights.n_elem != n_rows)
    throw std::invalid_argument("sample_weights must have one entry per row (got " +
                                std::to_string(sample_weights.n_elem) + " for " +
                                std::to_string(n_rows) + " rows)");
  if (!sample_weights.is_finite() || arma::any(sample_weights < 0))
    throw std::invalid_argument("sample_weights must be finite and non-negative");
  if (!(arma::accu(sample_weights) > 0))
    throw std::invalid_argument("sample_weights must not all be zero");
}

void CheckCondensedRows(const Korvane& estimator, const ColumnSource& columns) {
  const Korvane::CondensedRows& rows = *estimator.condensed_rows;
  if (estimator.likelihood != Gaussian)
    throw std::invalid_argument("condensed rows need the Gaussian likelihood");
  if (!estimator.sample_weights.is_empty())
    throw std::invalid_argument("condensed rows carry their weights; sample_weights must be empty");
  if (estimator.use_bias && columns.n_cols() == 0)
    throw std::invalid_argument("condensed rows with use_bias need the intercept column last");
  if (!(std::isfinite(rows.observation_count) && rows.observation_count > 0))
    throw std::invalid_argument("condensed rows must count a positive, finite number of observations");
  if (!(std::isfinite(rows.target_variance) && rows.target_variance >= 0))
    throw std::invalid_argument("condensed rows need a finite, non-negative target variance");
  if (!(std::isfinite(rows.residual_offset) && rows.residual_offset >= 0))
    throw std::invalid_argument("condensed rows need a finite, non-negative residual offset");
}

}  // namespace

void Korvane::Inference(const arma::mat& basis, const arma::vec& targets) {
  Inference(ColumnMajorColumns(basis), targets);
}

void Korvane::Inference(const ColumnSource& columns, const arma::vec& targets) {
  if (columns.n_rows() == 0) throw std::invalid_argument("basis must have at least one row");
  if (columns.n_cols() == 0 && !use_bias)
    throw std::invalid_argument("basis must have at least one column when use_bias is not set");
  CheckSampleWeights(sample_weights, columns.n_rows());
  if (condensed_rows) CheckCondensedRows(*this, columns);
  // Condensed rows bring their intercept column with them (and carry no sample weights).
  const bool bias_column = use_bias && !condensed_rows;
  // Targets of the wrong length are refused before any value is read, in the words of the
  // product with the working basis that would refuse them; past this check every product with
  // the targets has their length.
  arma::arma_assert_mul_size(columns.n_cols() + (bias_column ? 1 : 0), columns.n_rows(),
                             targets.n_elem, 1, "matrix multiplication");
  const bool weighted = !sample_weights.is_empty();
  // Measuring the columns is also where values that are not finite come to light. A weighted
  // Gaussian fit is the plain fit of the rows multiplied by sqrt(w); a Bernoulli fit weighs its
  // log-likelihood itself.
  const WorkingBasis basis = weighted ? WorkingBasis(columns, sample_weights,
                                                     likelihood == Gaussian, bias_column)
                                      : WorkingBasis(columns, bias_column);
  if (!targets.is_finite()) throw std::invalid_argument("targets must contain only finite values");
  if (likelihood == Bernoulli && (arma::any(targets < 0) || arma::any(targets > 1)))
    throw std::invalid_argument("targets must lie in [0, 1] for the Bernoulli likelihood");
  if (weighted && likelihood == Gaussian) {
    FitTargets(basis, arma::sqrt(sample_weights) % targets);
  } else {
    FitTargets(basis, targets);
  }
}

void Korvane::FitTargets(const WorkingBasis& basis, const arma::vec& targets) {
  // Progress lines go through C stdio; they reach the terminal (or a capture) when the fit ends,
  // however it ends.
  struct FlushStandardOutput {
    ~FlushStandardOutput() { std::fflush(stdout); }
  } flush_on_exit;

  const arma::uword B = basis.n_cols();
  // Progress lines give the log evidence per row of the caller's.
  const double N = condensed_rows ? condensed_rows->observation_count : basis.n_rows();
  // A binary fit's statistics come from its Laplace approximations, which never read
  // basis' targets.
  arma::vec basis_targets;
  if (likelihood == Gaussian) basis_targets = basis.TransposeTimes(targets);

  double log_marginal = 0;
  arma::vec gamma;
  ModelState state = Initialize(basis, basis_targets, targets, log_marginal, gamma);

  int added = 0, deleted = 0, reestimated = 0, log_likelihood_updates = 0, deferrals = 0;
  if (iterations < 0)
    throw std::runtime_error("iterations must not be negative (got " +
                             std::to_string(iterations) + ")");
  // Grown as iterations run, so that a huge iteration limit costs nothing up front.
  std::vector<double> trace;

  arma::vec delta_ml(B);
  arma::Col<arma::sword> candidate_actions(B);
  bool held_too_many = false;
  int iteration = 0;
  for (; iteration < iterations; ++iteration) {
    if (interruption_check && interruption_check()) throw FitInterrupted();
    delta_ml.zeros();
    candidate_actions.zeros();
    EvaluateReestimates(state, delta_ml, candidate_actions);
    EvaluateDeletions(state, delta_ml, candidate_actions);
    EvaluateAdditions(state, delta_ml, candidate_actions);
    if (use_bias) {  // the bias column stays in the model with its starting precision
      delta_ml(B - 1) = 0;
      candidate_actions(B - 1) = NoAction;
    }
    const bool any_add = ProposesGain(candidate_actions, delta_ml, Add);
    const bool any_delete = ProposesGain(candidate_actions, delta_ml, Delete);
    MaskByPriority(prioritize_addition, prioritize_deletion, any_add, any_delete,
                   candidate_actions, delta_ml);

    const arma::uword candidate = arma::index_max(delta_ml);  // lowest index on ties, never NaN
    Action action = static_cast<Action>(candidate_actions(candidate));
    double delta_log_marginal = delta_ml(candidate);
    const double new_alpha = std::pow(state.s(candidate), 2) / state.theta(candidate);
    arma::uword position = 0;
    if (action == Reestimate || action == Delete)
      position = arma::as_scalar(arma::find(state.used == candidate, 1));

    if (delta_log_marginal <= 0 || (action == Reestimate && delta_log_marginal <= tolerance)) {
      action = Stop;
    } else if (action == Reestimate && !any_delete &&
               std::abs(std::log(new_alpha) - std::log(state.alpha(position))) < 1e-3) {
      action = Stop;  // the best move changes a precision by less than 0.1 %
    }

    // Only an addition reads the candidate's column. A Gaussian fit's alignment check reads the
    // cosines from basis' phi unless one lies within rounding of the threshold, so that a
    // deferred addition reads nothing.
    arma::vec candidate_column;
    if (action == Add && AlignmentNeedsColumn(state, candidate))
      candidate_column = basis.Column(candidate);
    ProcessAlignmentChecks(state, action, candidate, candidate_column, deferrals);
    if (action == Add && candidate_column.is_empty()) candidate_column = basis.Column(candidate);
    const double previous_alpha = action == Reestimate || action == Delete
                                      ? state.alpha(position)
                                      : std::numeric_limits<double>::quiet_NaN();
    PerformAction(state, action, position, candidate, new_alpha, basis, candidate_column, added,
                  deleted, reestimated);
    const arma::uword M = state.phi.n_cols;
    UpdateAfterAction(state, action, basis, targets, basis_targets, log_marginal, gamma,
                      delta_log_marginal, log_likelihood_updates);
    VerifyRealisedChange(state, action, candidate, previous_alpha, basis, targets,
                         basis_targets, log_marginal, gamma, delta_log_marginal,
                         log_likelihood_updates);
    if (bar_losing_actions) BarLosingAction(state, action, candidate, delta_log_marginal);
    if (likelihood == Gaussian)
      MaybeUpdateBeta(state, basis, targets, basis_targets, log_marginal, gamma,
                      log_likelihood_updates, iteration, action);

    if (verbose && iteration % 10 == 0) {
      if (likelihood == Gaussian)
        Report("Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, s=%.3f, act=%d on %llu (%g)\n",
                    iteration, (unsigned long long)M, log_marginal / N, arma::accu(gamma),
                    std::sqrt(1 / state.beta), static_cast<int>(action),
                    (unsigned long long)candidate, delta_log_marginal);
      else
        Report("Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, act=%d on %llu (%g)\n", iteration,
                    (unsigned long long)M, log_marginal / N, arma::accu(gamma),
                    static_cast<int>(action), (unsigned long long)candidate, delta_log_marginal);
    }
    trace.push_back(log_marginal);
    if (action == Stop) {
      if (verbose)
        Report("Stopping at iteration %d (max delta log marginal = %g)\n", iteration,
                    delta_log_marginal);
      break;
    }
    const arma::uword functions_held = state.used.n_elem - (use_bias ? 1 : 0);
    if (most_kept > 0 && functions_held > most_kept) {
      held_too_many = true;
      if (verbose)
        Report("Stopping at iteration %d: %llu functions held, more than %llu\n", iteration,
               (unsigned long long)functions_held, (unsigned long long)most_kept);
      break;
    }
  }

  const bool reached_limit = iteration == iterations;
  if (verbose) {
    if (reached_limit) Report("Reached maximum iterations (%d)\n", iteration);
    Report("Action summary: Added %d, Deleted %d, Re-estimated %d\n", added, deleted,
                reestimated);
    if (deferrals > 0) Report("Alignment deferrals: %d\n", deferrals);
    Report("Total of %d log likelihood updates\n", log_likelihood_updates);
  }

  // Back to the caller's columns, in ascending column order.
  const arma::uvec order = arma::stable_sort_index(state.used);
  const arma::vec scales = basis.column_scales()(state.used(order));
  const arma::vec inverse_scales = 1 / scales;
  arma::vec new_mean = state.mu(order) / scales;
  arma::mat new_covariance = state.sigma(order, order) % (inverse_scales * inverse_scales.t());
  arma::vec new_alpha = state.alpha(order) / arma::square(scales);
  arma::vec new_trace(trace);
  const double new_beta = state.beta;
  if (!new_mean.is_finite() || !new_covariance.is_finite() || !new_alpha.is_finite() ||
      !new_trace.is_finite() || (likelihood == Gaussian && !std::isfinite(new_beta)))
    throw std::runtime_error("Inference produced non-finite results");

  relevant_idx = state.used(order);
  mean = std::move(new_mean);
  covariance = std::move(new_covariance);
  alpha = std::move(new_alpha);
  beta = new_beta;
  n_iter = iteration + 1;
  status = held_too_many ? 2 : reached_limit ? 1 : 0;
  log_marginal_likelihood_trace = std::move(new_trace);
  relevant_scales = scales;
}

}  // namespace korvane
