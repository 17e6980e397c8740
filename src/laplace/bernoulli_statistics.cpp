// The binary-target first stage of the full statistics: the Laplace posterior at the mode and
// the candidate factors weighted by the per-observation curvature there.
#include "engine/posterior_stage.hpp"
#include "laplace/logistic_objective.hpp"
#include "laplace/posterior_mode.hpp"

namespace korvane {

PosteriorStage BernoulliPosteriorStage(const WorkingBasis& basis, const arma::mat& phi,
                                       const arma::vec& targets, const arma::vec& sample_weights,
                                       const arma::vec& mu_start, const arma::vec& alpha,
                                       Korvane::FullStatisticsResult& result,
                                       const std::function<bool()>& interruption_check,
                                       ModeSearch search) {
  LaplaceModeResult mode = LaplacePosteriorMode(phi, targets, mu_start, alpha, Bernoulli,
                                                interruption_check, search, sample_weights);

  PosteriorStage stage;
  stage.Ui = arma::inv(arma::trimatu(mode.U));
  stage.U_diagonal = mode.U.diag();
  result.mu = std::move(mode.mu);
  result.sigma = stage.Ui * stage.Ui.t();

  const arma::vec& a = mode.predictor;
  // The curvature of each row, its sample weight included.
  result.laplace_weights = std::move(mode.terms.weights);
  const arma::vec& w = result.laplace_weights;
  stage.data_term = arma::accu(RowWeighted(sample_weights, targets % a - mode.terms.softplus));

  // basis' (W phi), basis' e and the weighted squared norms of the columns, in one pass.
  const arma::uword M = phi.n_cols;
  arma::mat products;
  arma::vec weighted_norms;
  basis.WeightedProducts(
      arma::join_rows(phi.each_col() % w,
                      RowWeighted(sample_weights, targets - mode.terms.sigmoid)),
      w, products, weighted_norms);
  result.beta_basis_phi = products.head_cols(M);
  result.S = weighted_norms - arma::sum(arma::square(result.beta_basis_phi * stage.Ui), 1);
  result.Q = products.col(M);
  result.lone_S = std::move(weighted_norms);
  return stage;
}

}  // namespace korvane
