// The relevance vector machine estimator: its settings, the results of the last fit, and the
// records that the steps of one fit pass between them.
#pragma once

#include <armadillo>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/working_basis.hpp"

namespace korvane {

// Observation model of a fit.
enum Likelihood : int {
  Gaussian = 0,   // real targets, Gaussian noise of precision beta
  Bernoulli = 1,  // 0/1 targets, logistic link, Laplace approximation of the posterior
};

// What one iteration does to the model. Per-candidate proposals carry these codes as arma::sword.
enum Action : int {
  NoAction = 0,
  Reestimate = 1,
  Add = 2,
  Delete = 3,
  Stop = 4,
  NoiseUpdate = 5,       // the noise moved when a stop was proposed, so the loop goes on
  DeferredAddition = 6,  // the chosen addition is nearly collinear with the model; nothing changes
};

// How a Bernoulli fit finds the posterior mode of the kept weights after every action. Both
// stop once the gradient norm falls below 1e-6.
enum class ModeSearch : int {
  // L-BFGS (liblbfgs) from the previous mode: many cheap steps, each one pass over the kept
  // columns, however few functions the model has.
  QuasiNewton = 0,
  // Newton steps on the M x M posterior precision, halved until the objective falls: from the
  // previous mode a handful of steps, each costing about the factor the Laplace approximation
  // needs at the mode anyway.
  Newton = 1,
};

// values with row n multiplied by row_weights(n); empty weights leave them as they are.
inline arma::vec RowWeighted(const arma::vec& row_weights, const arma::vec& values) {
  if (row_weights.is_empty()) return values;
  return row_weights % values;
}

// Ends a fit whose interruption check answered true; the previous results stay in place.
class FitInterrupted : public std::runtime_error {
 public:
  FitInterrupted() : std::runtime_error("fit interrupted") {}
};

class Korvane {
 public:
  // Working state of one fit. Vectors over candidates (S, Q, s, q, theta) are indexed by
  // working-basis column; vectors and matrix columns over the model by position, in the order
  // in which the functions entered it, with used[k] the column of position k.
  struct ModelState {
    arma::vec alpha;
    arma::mat sigma;
    arma::vec mu;
    arma::vec S;
    arma::vec Q;
    arma::vec s;
    arma::vec q;
    arma::mat basis_phi;       // basis' * phi (Gaussian; empty for Bernoulli)
    arma::mat beta_basis_phi;  // beta * basis_phi, or basis' * diag(laplace_weights) * phi
    // Gaussian: beta changed since beta_basis_phi was formed, by too little to recompute the
    // statistics for; the next action's update forms it anew.
    bool beta_basis_phi_stale = false;
    arma::mat phi;             // in-model columns of the working basis
    double beta = 0.0;         // noise precision (Bernoulli: quiet NaN, never used)
    arma::vec laplace_weights; // Bernoulli: sigmoid(a) (1 - sigmoid(a)) at the mode
    arma::uvec used;
    arma::vec theta;           // q^2 - s
    // Bernoulli: each candidate's sparsity in a model without functions, c' diag(laplace_weights) c
    // (a Gaussian one's is beta, its columns having unit norm).
    arma::vec lone_S;
    arma::uvec deferral_partners;
    arma::uvec deferred_candidates;
    // Functions whose addition (deletion) lowered the recomputed evidence of a Bernoulli fit;
    // they are not proposed for addition (deletion) again. Only with bar_losing_actions.
    arma::uvec barred_additions;
    arma::uvec barred_deletions;
    // In-model functions of a Bernoulli fit whose last re-estimation lowered the recomputed
    // evidence, and those whose re-estimation is no longer proposed (bar_losing_actions only).
    arma::uvec reverting_reestimations;
    arma::uvec barred_reestimations;
  };

  // Posterior and candidate statistics of a model, recomputed from scratch.
  struct FullStatisticsResult {
    arma::vec mu;
    arma::mat sigma;
    arma::vec S;
    arma::vec Q;
    arma::vec s;
    arma::vec q;
    arma::vec theta;
    arma::mat beta_basis_phi;
    arma::vec laplace_weights;
    arma::vec lone_S;  // Bernoulli only, as in ModelState
    double log_marginal = 0.0;
    arma::vec gamma;  // 1 - alpha_k sigma_kk
  };

  // Stores the settings; nothing is validated until a fit runs.
  Korvane(Likelihood likelihood, int iterations, bool use_bias, bool verbose,
          bool prioritize_addition, bool prioritize_deletion, bool fixed_noise,
          std::optional<double> noise_std);
  virtual ~Korvane() = default;

  // Runs one fit of the columns (N x C) to targets (N) and overwrites the result members. The
  // columns are read in place and never modified; when anything fails the previous results stay
  // in place.
  void Inference(const ColumnSource& columns, const arma::vec& targets);
  void Inference(const arma::mat& basis, const arma::vec& targets);

  // The steps of a fit, in the order the driver calls them. basis is always the working basis
  // (unit-norm columns, bias column last), basis_targets = basis' * targets.

  // Starting noise precision, starting function and its prior precision, and their statistics.
  ModelState Initialize(const WorkingBasis& basis, const arma::vec& basis_targets,
                        const arma::vec& targets, double& log_marginal, arma::vec& gamma);
  // The two starts that Initialize chooses between: the warm start's model, or the bias column
  // (else the column most aligned with the targets) alone.
  void StartFromModel(const WorkingBasis& basis, ModelState& state) const;
  void StartFromOneFunction(const WorkingBasis& basis, const arma::vec& basis_targets,
                            const arma::vec& targets, ModelState& state) const;
  void ReportInitialFunctions(const arma::uvec& used) const;

  // Posterior, log marginal likelihood and candidate factors of a model, from scratch.
  FullStatisticsResult ComputeFullStatistics(const WorkingBasis& basis, const arma::mat& phi,
                                             const arma::vec& targets, const arma::uvec& used,
                                             const arma::mat& basis_phi,
                                             const arma::vec& basis_targets,
                                             const arma::vec& mu_start, const arma::vec& alpha,
                                             double beta) const;

  // Predicted gain and proposed action of every candidate, one kind of action each.
  void EvaluateReestimates(const ModelState& state, arma::vec& delta_ml,
                           arma::Col<arma::sword>& candidate_actions) const;
  void EvaluateDeletions(const ModelState& state, arma::vec& delta_ml,
                         arma::Col<arma::sword>& candidate_actions) const;
  void EvaluateAdditions(const ModelState& state, arma::vec& delta_ml,
                         arma::Col<arma::sword>& candidate_actions) const;

  // With bar_losing_actions: records an action whose recomputed evidence fell although its
  // closed-form prediction promised a gain, so that the fit does not undo and redo it until the
  // iteration limit. An addition or a deletion that lost is not proposed again for that
  // function. A Bernoulli re-estimation that lost may be undone once, by the function's next
  // re-estimation, which takes it back to the better precision; then the function is not
  // re-estimated again until it leaves the model.
  void BarLosingAction(ModelState& state, Action action, arma::uword candidate,
                       double delta_log_marginal) const;

  // Whether the alignment check of adding candidate must read its column: always for Bernoulli;
  // for Gaussian only when a cosine that basis' phi holds lies within rounding of the threshold.
  bool AlignmentNeedsColumn(const ModelState& state, arma::uword candidate) const;

  // Defers an addition nearly collinear with the model; lifts deferrals when a partner leaves.
  // The cosines are phi' times candidate_column, the candidate's working column; a Gaussian
  // check given no column reads them from state.basis_phi (see AlignmentNeedsColumn).
  void ProcessAlignmentChecks(ModelState& state, Action& action, arma::uword candidate,
                              const arma::vec& candidate_column, int& deferrals) const;

  // Applies one action to the posterior (and, for Gaussian, to S and Q) by rank-one updates.
  void PerformAction(ModelState& state, Action action, arma::uword position,
                     arma::uword candidate, double new_alpha, const WorkingBasis& basis,
                     const arma::vec& candidate_column, int& added, int& deleted,
                     int& reestimated) const;
  void ReestimateBasis(ModelState& state, arma::uword position, double new_alpha) const;
  void DeleteBasisFunction(ModelState& state, arma::uword position) const;
  void AddBasisFunction(ModelState& state, arma::uword candidate, double new_alpha,
                        const WorkingBasis& basis, const arma::vec& candidate_column) const;

  // Refreshes s, q, theta, gamma, beta_basis_phi and the log marginal likelihood after an action.
  void UpdateAfterAction(ModelState& state, Action action, const WorkingBasis& basis,
                         const arma::vec& targets, const arma::mat& basis_targets,
                         double& log_marginal, arma::vec& gamma, double& delta_log_marginal,
                         int& log_likelihood_updates) const;

  // Gaussian: the change of log marginal likelihood that the action, already applied and
  // refreshed, realised, from the acted-on function's statistics in the new model: minus the
  // predicted gain of undoing it. previous_alpha is the function's precision before a deletion
  // or a re-estimation.
  double RealisedChange(const ModelState& state, Action action, arma::uword candidate,
                        double previous_alpha) const;

  // Gaussian: when the realised change contradicts delta_log_marginal, the prediction the
  // action was chosen by, recomputes the statistics from scratch, replaces log_marginal and
  // delta_log_marginal by the recomputed values and counts the update; otherwise nothing. When
  // the recomputed evidence fell below its value before the action, the action is undone, the
  // statistics recomputed again, and the function is not proposed for that action again.
  void VerifyRealisedChange(ModelState& state, Action action, arma::uword candidate,
                            double previous_alpha, const WorkingBasis& basis,
                            const arma::vec& targets, const arma::mat& basis_targets,
                            double& log_marginal, arma::vec& gamma, double& delta_log_marginal,
                            int& log_likelihood_updates) const;

  // Gaussian only: re-estimates the noise precision on its schedule and whenever a stop is due.
  void MaybeUpdateBeta(ModelState& state, const WorkingBasis& basis, const arma::vec& targets,
                       const arma::mat& basis_targets, double& log_marginal, arma::vec& gamma,
                       int& log_likelihood_updates, int iteration, Action& action) const;

  // Settings, fixed at construction.
  Likelihood likelihood;
  int iterations;
  bool verbose;
  bool use_bias;
  bool fixed_noise;
  std::optional<double> noise_std;
  bool prioritize_addition;
  bool prioritize_deletion;

  // Settings beyond the constructor's, reached through the package's private entry. At their
  // defaults a fit runs exactly as the constructor's settings alone make it run.
  //
  // The fit also stops when the best action is a re-estimation that gains no more than this
  // many nats of log marginal likelihood; additions and deletions are made whenever they gain.
  double tolerance = 0.0;
  // A candidate is proposed for addition only when its gain exceeds this many nats; 0 proposes
  // every candidate that the evidence favours.
  double addition_threshold = 0.0;
  // The fit also stops, with status 2, after an iteration that leaves more than this many
  // functions in the model (the bias column aside); 0 sets no limit. A caller that only needs
  // to know whether a fit keeps most of its candidates need not wait for it to keep them all.
  arma::uword most_kept = 0;
  // A Bernoulli recomputation can show that an addition or a deletion lowered the evidence,
  // which its closed-form prediction promised to raise; the next iteration then undoes it, with
  // a gain. With this set, a function is never again proposed for the action that lost, so the
  // two do not alternate until the iteration limit. A Bernoulli re-estimation that lost may be
  // undone once, after which that function is not re-estimated while it stays in the model.
  bool bar_losing_actions = false;
  // The posterior-mode search of a Bernoulli fit; both reach the mode to the same gradient norm.
  ModeSearch mode_search = ModeSearch::QuasiNewton;
  // Row weights (N, finite, >= 0, not all zero): row n counts as w(n) observations. A Gaussian
  // row has noise precision w(n) beta, and the fit runs on the rows (and targets) multiplied by
  // sqrt(w), with the observation count sum(w) in place of N; a Bernoulli row's log-likelihood
  // is multiplied by w(n). Integer weights fit as the rows repeated that many times would. A
  // row of weight zero still holds values of every candidate column; a caller that means the
  // row to be absent, kernel functions centred on it included, removes it. Empty: every row
  // weighs 1, and the fit runs exactly as without weights.
  arma::vec sample_weights;

  // A Gaussian fit of rows that were condensed to the products of their columns. With Phi the
  // N x C columns (an intercept column of ones last when use_bias is set), W the row weights and
  // t the targets, the caller passes as columns any R (r x C) with R' R = Phi' W Phi and as
  // targets a z with R' z = Phi' W t: the fit depends on the rows only through those products
  // and through the three numbers below, so it is the fit of the rows themselves, to rounding,
  // at a cost that no longer grows with N. The bias is then the source's last column, not one
  // the fit appends. Sample weights must stay empty (they are folded into R and z).
  struct CondensedRows {
    double observation_count;  // sum(w), N without weights
    double target_variance;    // of t, weighted, over sum(w) - 1 (sum(w) when that is <= 1)
    double residual_offset;    // t' W t - z' z >= 0: the targets' part outside the columns' span
  };
  std::optional<CondensedRows> condensed_rows;

  // A Gaussian fit may start from a model instead of from a single function: the working columns
  // of its functions (the bias column among them when use_bias is set), the prior precisions of
  // their weights on the caller's columns (a working column's precision times the square of its
  // scale), and its noise precision (a noise_std takes precedence). A fit of a problem that changed a little since
  // that model was fitted, such as the next Laplace approximation of a binary fit, then takes a
  // few actions where a fresh fit takes hundreds.
  struct WarmStart {
    arma::uvec used;
    arma::vec alpha;
    double beta;
  };
  std::optional<WarmStart> warm_start;

  // How many observations N rows count as: N, or the sum of the sample weights.
  double ObservationCount(arma::uword n_rows) const;
  // The variance of a Gaussian fit's targets, with N - 1 in the denominator. With sample
  // weights the targets arrive multiplied by sqrt(w): the weighted variance of the caller's,
  // over sum(w) - 1 (over sum(w) when that is at most 1).
  double TargetVariance(const arma::vec& targets) const;
  // What the squared norm of the caller's residuals adds to that of the fit's rows: the
  // condensed rows' residual_offset, else 0.
  double ResidualOffset() const;

  // Asked once per iteration and during every posterior-mode search, so that a caller can stop
  // a long fit (Ctrl-C in an interactive session); a true answer ends the fit with
  // FitInterrupted. Empty: never asked.
  std::function<bool()> interruption_check;

  // Where the progress lines (and the warning of a fall in the evidence) go, a piece of a line
  // at a time. Empty: to the process's standard output through C stdio, which a caller that
  // redirects its own language's output stream never sees.
  std::function<void(const std::string&)> progress_sink;

  // Results of the last successful fit, in the caller's column units; empty before the first.
  arma::uvec relevant_idx;
  arma::vec mean;
  arma::mat covariance;
  arma::vec alpha;
  double beta = 0.0;
  int n_iter = 0;
  int status = 0;
  arma::vec log_marginal_likelihood_trace;
  // The scales by which the fit divided the kept columns (the bias column's last), in the order
  // of relevant_idx: the caller's unit-norm working columns are its columns over these.
  arma::vec relevant_scales;

  // Formats a progress text as printf does and sends it to progress_sink, or prints it.
  void Report(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  // The fit proper, on the working basis and the targets that the sample weights made of the
  // caller's.
  void FitTargets(const WorkingBasis& basis, const arma::vec& targets);
};

}  // namespace korvane
