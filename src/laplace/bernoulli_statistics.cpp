// The binary-target first stage of the full statistics: the Laplace posterior at the mode and
// the candidate factors weighted by the per-observation curvature there.
#include "engine/posterior_stage.hpp"
#include "laplace/logistic_objective.hpp"
#include "laplace/posterior_mode.hpp"

namespace korvane {

PosteriorStage BernoulliPosteriorStage(const arma::mat& basis, const arma::mat& phi,
                                       const arma::vec& targets, const arma::vec& mu_start,
                                       const arma::vec& alpha,
                                       Korvane::FullStatisticsResult& result,
                                       const std::function<bool()>& interruption_check) {
  const LaplaceModeResult mode =
      LaplacePosteriorMode(phi, targets, mu_start, alpha, Bernoulli, interruption_check);

  PosteriorStage stage;
  stage.Ui = arma::inv(arma::trimatu(mode.U));
  stage.U_diagonal = mode.U.diag();
  result.mu = mode.mu;
  result.sigma = stage.Ui * stage.Ui.t();

  const arma::vec a = phi * result.mu;
  result.laplace_weights = LaplaceWeights(a);
  const arma::vec& w = result.laplace_weights;
  stage.data_term = arma::accu(targets % a - Softplus(a));

  result.beta_basis_phi = basis.t() * (phi.each_col() % w);
  // The weighted squared norm of every column, read straight from the basis: squaring the
  // whole basis first would allocate an N x B temporary in every iteration of a fit.
  arma::vec weighted_norms(basis.n_cols);
  for (arma::uword j = 0; j < basis.n_cols; ++j)
    weighted_norms(j) = arma::dot(arma::square(basis.col(j)), w);
  result.S = weighted_norms - arma::sum(arma::square(result.beta_basis_phi * stage.Ui), 1);
  result.Q = basis.t() * (targets - Sigmoid(a));
  return stage;
}

}  // namespace korvane
