// The posterior mode of a binary-target model, found by L-BFGS (or handed to the Newton search),
// and the Laplace approximation at that mode.
#include "laplace/posterior_mode.hpp"

#include <lbfgs.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "laplace/logistic_objective.hpp"
#include "laplace/newton_mode.hpp"

namespace korvane {
namespace {

// Tolerance on the relative decrease of the objective per step, used as it stands.
constexpr double kFactr = 1e-15;

// Codes the progress callback returns to end the search; lbfgs() hands them back unchanged.
enum SearchStop : int {
  kKeepSearching = 0,
  kObjectiveNotANumber = 100,
  kNoRelativeDecrease = 101,
  kGradientVanished = 102,
  kCallbackFailed = 103,
  kInterrupted = 104,
};

lbfgs_parameter_t SearchParameters() {
  lbfgs_parameter_t p;
  lbfgs_parameter_init(&p);
  p.m = 10;
  p.max_iterations = 10000;
  p.linesearch = LBFGS_LINESEARCH_BACKTRACKING_STRONG_WOLFE;
  p.ftol = 1e-4;
  p.wolfe = 0.9;
  p.max_linesearch = 50;
  p.min_step = 1e-20;
  p.max_step = 1e20;
  // The library's own tests are replaced by those of QuasiNewtonSearch: its gradient test is
  // relative to |x|, and its decrease test divides by f without taking the absolute value.
  p.epsilon = 0.0;
  p.past = 0;
  return p;
}

// State shared by the evaluation and progress callbacks over one run of lbfgs(). x and g are
// the library's arrays; they are only ever seen through non-owning views.
class QuasiNewtonSearch {
 public:
  QuasiNewtonSearch(const LogisticRegressionWithPriorFunction& objective, const arma::vec& start,
             const std::function<bool()>& interruption_check)
      : objective_(objective), interruption_check_(interruption_check), last_accepted_(start) {}

  double Evaluate(const double* x, double* g, arma::uword n) {
    try {
      const arma::mat point(const_cast<double*>(x), n, 1, false, true);
      arma::mat gradient(g, n, 1, false, true);
      const double f = objective_.EvaluateWithGradient(point, gradient);
      if (!started_) {
        started_ = true;
        previous_objective_ = f;
        // A zero gradient makes lbfgs() report the start as the minimiser without moving.
        if (arma::norm(gradient) < kModeGradientTolerance) gradient.zeros();
      }
      return f;
    } catch (...) {
      failure_ = std::current_exception();
      // NaN with a zero gradient passes the line search at once, so the progress callback
      // runs next and ends the search (or, at the start, lbfgs() stops before any step).
      std::fill_n(g, n, 0.0);
      return std::numeric_limits<double>::quiet_NaN();
    }
  }

  // Called after every accepted step; a nonzero code ends the search at this step.
  int AfterStep(const double* x, arma::uword n, double f, double gradient_norm) {
    try {
      if (failure_) return kCallbackFailed;
      if (interruption_check_ && interruption_check_()) return kInterrupted;
      if (std::isnan(f)) return kObjectiveNotANumber;
      const double scale = std::max({1.0, std::abs(previous_objective_), std::abs(f)});
      const double relative_decrease = (previous_objective_ - f) / scale;
      previous_objective_ = f;
      last_accepted_ = arma::vec(const_cast<double*>(x), n, false, true);
      if (relative_decrease <= kFactr) return kNoRelativeDecrease;
      if (gradient_norm < kModeGradientTolerance) return kGradientVanished;
      return kKeepSearching;
    } catch (...) {
      failure_ = std::current_exception();
      return kCallbackFailed;
    }
  }

  void RethrowFailure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

  const arma::vec& last_accepted() const { return last_accepted_; }

 private:
  const LogisticRegressionWithPriorFunction& objective_;
  const std::function<bool()>& interruption_check_;
  arma::vec last_accepted_;  // restored when a step produces a NaN objective
  bool started_ = false;
  double previous_objective_ = 0.0;
  std::exception_ptr failure_;
};

lbfgsfloatval_t EvaluateCallback(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g,
                                 const int n, const lbfgsfloatval_t /*step*/) noexcept {
  return static_cast<QuasiNewtonSearch*>(instance)->Evaluate(x, g, n);
}

int ProgressCallback(void* instance, const lbfgsfloatval_t* x, const lbfgsfloatval_t* /*g*/,
                     const lbfgsfloatval_t fx, const lbfgsfloatval_t /*xnorm*/,
                     const lbfgsfloatval_t gnorm, const lbfgsfloatval_t /*step*/, int n,
                     int /*k*/, int /*ls*/) noexcept {
  return static_cast<QuasiNewtonSearch*>(instance)->AfterStep(x, n, fx, gnorm);
}

// An exhausted iteration budget or a line search that cannot progress leaves x at the last
// accepted iterate, which then stands as the mode.
bool EndsAtLastIterate(int code) {
  switch (code) {
    case LBFGSERR_MAXIMUMITERATION:
    case LBFGSERR_ROUNDING_ERROR:
    case LBFGSERR_MINIMUMSTEP:
    case LBFGSERR_MAXIMUMSTEP:
    case LBFGSERR_MAXIMUMLINESEARCH:
    case LBFGSERR_INCREASEGRADIENT:
    case LBFGSERR_INVALIDPARAMETERS:  // a non-positive trial step, rejected before evaluation
      return true;
    default:
      return code >= 0;
  }
}

std::string SearchFailureReason(int code) {
  switch (code) {
    case LBFGSERR_OUTOFMEMORY: return "out of memory";
    case LBFGSERR_LOGICERROR: return "logic error";
    case LBFGSERR_CANCELED: return "cancelled";
    case LBFGSERR_INVALID_N: return "invalid number of variables";
    case LBFGSERR_INVALID_N_SSE: return "number of variables unsuited to the SSE build";
    case LBFGSERR_INVALID_X_SSE: return "variables not aligned for the SSE build";
    case LBFGSERR_INVALID_EPSILON: return "invalid gradient tolerance";
    case LBFGSERR_INVALID_TESTPERIOD: return "invalid decrease-test period";
    case LBFGSERR_INVALID_DELTA: return "invalid decrease-test tolerance";
    case LBFGSERR_INVALID_LINESEARCH: return "invalid line-search method";
    case LBFGSERR_INVALID_MINSTEP: return "invalid minimum step";
    case LBFGSERR_INVALID_MAXSTEP: return "invalid maximum step";
    case LBFGSERR_INVALID_FTOL: return "invalid sufficient-decrease constant";
    case LBFGSERR_INVALID_WOLFE: return "invalid curvature constant";
    case LBFGSERR_INVALID_GTOL: return "invalid line-search accuracy";
    case LBFGSERR_INVALID_XTOL: return "invalid machine precision";
    case LBFGSERR_INVALID_MAXLINESEARCH: return "invalid maximum number of line-search trials";
    case LBFGSERR_INVALID_ORTHANTWISE:
    case LBFGSERR_INVALID_ORTHANTWISE_START:
    case LBFGSERR_INVALID_ORTHANTWISE_END: return "invalid L1 settings";
    default: return "error code " + std::to_string(code);
  }
}

// Moves x from its start to the mode of the objective, in place.
void MinimiseInPlace(const LogisticRegressionWithPriorFunction& objective, arma::vec& x,
                     const std::function<bool()>& interruption_check) {
  QuasiNewtonSearch search(objective, x, interruption_check);
  lbfgs_parameter_t parameters = SearchParameters();
  const int code = lbfgs(static_cast<int>(x.n_elem), x.memptr(), nullptr, EvaluateCallback,
                         ProgressCallback, &search, &parameters);
  search.RethrowFailure();
  if (code == kInterrupted) throw FitInterrupted();
  if (code == kObjectiveNotANumber) {
    x = search.last_accepted();
  } else if (!EndsAtLastIterate(code)) {
    throw std::runtime_error("LaplacePosteriorMode: L-BFGS failed (" + SearchFailureReason(code) +
                             ")");
  }
}

}  // namespace

LaplaceModeResult LaplacePosteriorMode(const arma::mat& phi, const arma::vec& targets,
                                       const arma::vec& mu_start, const arma::vec& alpha,
                                       Likelihood likelihood,
                                       const std::function<bool()>& interruption_check,
                                       ModeSearch search, const arma::vec& row_weights) {
  if (likelihood != Bernoulli) {
    throw std::invalid_argument("LaplacePosteriorMode got unknown likelihood");
  }
  if (search == ModeSearch::Newton)
    return NewtonPosteriorMode(phi, targets, mu_start, alpha, interruption_check, row_weights);
  // The optimiser counts its variables in an int.
  if (std::max(phi.n_cols, mu_start.n_elem) > static_cast<arma::uword>(INT_MAX)) {
    throw std::invalid_argument("LaplacePosteriorMode supports at most " +
                                std::to_string(INT_MAX) + " in-model functions");
  }

  const LogisticRegressionWithPriorFunction objective(phi, targets, alpha, row_weights);
  LaplaceModeResult result;
  result.mu = mu_start;
  // An empty model has nothing to optimise (and lbfgs() rejects zero variables).
  if (!result.mu.is_empty()) MinimiseInPlace(objective, result.mu, interruption_check);

  result.predictor = phi * result.mu;
  result.terms = LogisticTermsOf(result.predictor, row_weights);
  result.U = PrecisionFactor(phi, result.terms.weights, alpha);
  return result;
}

arma::mat PrecisionFactor(const arma::mat& phi, const arma::vec& weights, const arma::vec& alpha) {
  return arma::chol(phi.t() * (phi.each_col() % weights) + arma::diagmat(alpha));
}

}  // namespace korvane
