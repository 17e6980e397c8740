// The posterior, log marginal likelihood and candidate factors of a model, from scratch: a
// likelihood-specific first stage and a common tail.
#include "engine/statistics_helpers.hpp"
#include "engine/posterior_stage.hpp"

namespace korvane {

// Computes a model's posterior and evidence in two steps. A likelihood-specific stage supplies the
// posterior, the factors S and Q, the inverse Cholesky factor and a data term; the common tail
// derives s, q, theta, the log marginal likelihood and gamma from them. The tail reads what the
// stage wrote into result, so the stage must run first.
PosteriorStage GaussianPosteriorStage(const arma::mat& phi, const arma::vec& targets,
                                      const arma::mat& basis_phi, const arma::vec& basis_targets,
                                      const arma::vec& alpha, double beta, double n_observations,
                                      double residual_offset,
                                      Korvane::FullStatisticsResult& result) {
  const arma::mat precision = beta * (phi.t() * phi) + arma::diagmat(alpha);
  // With precision = U'U, chol throws if rounding or the inputs leave it not positive definite.
  const arma::mat U = arma::chol(precision);
  PosteriorStage stage;
  stage.Ui = arma::inv(arma::trimatu(U));
  stage.U_diagonal = U.diag();

  // The inverse of U'U is Ui Ui'.
  result.sigma = stage.Ui * stage.Ui.t();
  result.mu = (result.sigma * (phi.t() * targets)) * beta;
  const arma::vec residuals = targets - phi * result.mu;
  // The constant -N log(2 pi) / 2 is left out, so evidences compare only with others that omit it.
  stage.data_term =
      (n_observations * std::log(beta) -
       beta * (arma::dot(residuals, residuals) + residual_offset)) / 2;

  // Row b of this times Ui, squared and summed, gives beta^2 b' sigma b without a B x B matrix. A
  // column orthogonal to the model keeps S = beta.
  result.beta_basis_phi = beta * basis_phi;
  // Every working column has unit norm, so beta * column' * column is beta for each of them.
  result.S = beta - arma::sum(arma::square(result.beta_basis_phi * stage.Ui), 1);
  // Equals beta times each column's product with the residuals, obtained from cached products
  // without another pass over the data.
  result.Q = beta * (basis_targets - basis_phi * result.mu);
  return stage;
}

Korvane::FullStatisticsResult Korvane::ComputeFullStatistics(
    const WorkingBasis& basis, const arma::mat& phi, const arma::vec& targets,
    const arma::uvec& used, const arma::mat& basis_phi, const arma::vec& basis_targets,
    const arma::vec& mu_start, const arma::vec& alpha, double beta) const {
  FullStatisticsResult result;
  const PosteriorStage stage =
      likelihood == Gaussian
          ? GaussianPosteriorStage(phi, targets, basis_phi, basis_targets, alpha, beta,
                                   ObservationCount(phi.n_rows),
                                   ResidualOffset(), result)
          : BernoulliPosteriorStage(basis, phi, targets, sample_weights, mu_start, alpha, result,
                                    interruption_check, mode_search);

  CorrectFactorsForModel(result.S, result.Q, alpha, used, result.s, result.q, result.theta);
  // The last term is half the log determinant of sigma, as det(U'U) is the squared product of U's
  // diagonal. Every alpha must be positive for its logarithm.
  result.log_marginal = stage.data_term - arma::dot(arma::square(result.mu), alpha) / 2 +
                        arma::accu(arma::log(alpha)) / 2 -
                        arma::accu(arma::log(stage.U_diagonal));
  // The row sums are sigma's diagonal: alpha 2 with variance 0.1 gives gamma 0.8, and a value near
  // 0 means the prior alone fixes that weight.
  result.gamma = 1 - alpha % arma::sum(arma::square(stage.Ui), 1);
  return result;
}

}  // namespace korvane
