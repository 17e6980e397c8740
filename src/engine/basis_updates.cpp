// Rank-one updates of the posterior for one action: re-estimating, adding or deleting a basis
// function. For Gaussian fits the candidate factors S and Q, and beta * basis' * phi, are updated
// in the same step; no matrix is ever refactorised here.
#include "engine/korvane.hpp"

namespace korvane {

// position indexes the model's own arrays and candidate the columns of the basis; additions use
// only the latter, the other two only the former. An action with no case here, such as
// DeferredAddition, changes neither state nor counters.
void Korvane::PerformAction(ModelState& state, Action action, arma::uword position,
                            arma::uword candidate, double new_alpha, const WorkingBasis& basis,
                            const arma::vec& candidate_column, int& added, int& deleted,
                            int& reestimated) const {
  switch (action) {
    case Reestimate:
      ReestimateBasis(state, position, new_alpha);
      ++reestimated;
      break;
    case Add:
      AddBasisFunction(state, candidate, new_alpha, basis, candidate_column);
      ++added;
      break;
    case Delete:
      DeleteBasisFunction(state, position);
      ++deleted;
      break;
    default:
      break;
  }
}

// Raising one precision by d = new_alpha - alpha takes kappa * sj * sj' off sigma. With alpha 2,
// new_alpha 4 and Sjj 0.25, kappa is 1 / (0.5 + 0.25) = 4/3 and the variance falls to 0.25 -
// 0.0625 * 4/3 = 1/6, the inverse of 4 + 2.
void Korvane::ReestimateBasis(ModelState& state, arma::uword position, double new_alpha) const {
  // A copy, since sigma is overwritten below while sj is still being read.
  const arma::vec sj = state.sigma.col(position);
  const double Sjj = state.sigma(position, position);
  // Zero when the precision does not change: 1 / (new_alpha - alpha) is then infinite.
  const double kappa = 1 / (1 / (new_alpha - state.alpha(position)) + Sjj);
  const arma::vec t = kappa * sj;
  const arma::vec dmu = -state.mu(position) * t;

  if (likelihood == Gaussian) {
    const arma::vec v = state.beta_basis_phi * sj;
    state.S += kappa * arma::square(v);
    state.Q -= state.beta_basis_phi * dmu;
  }
  state.alpha(position) = new_alpha;
  state.mu += dmu;
  state.sigma -= t * sj.t();
}

// The limit of a re-estimate as new_alpha grows without bound: kappa becomes 1 / Sjj.
void Korvane::DeleteBasisFunction(ModelState& state, arma::uword position) const {
  const double Sjj = state.sigma(position, position);
  const arma::vec sj = state.sigma.col(position);
  const arma::vec t = sj / Sjj;
  const double mu_j = state.mu(position);

  if (likelihood == Gaussian) {
    state.basis_phi.shed_col(position);
    // Needs the product before the column is shed, while its width still matches the length of sj.
    const arma::vec v = state.beta_basis_phi * sj;
    state.beta_basis_phi.shed_col(position);
    state.S += arma::square(v) / Sjj;
    state.Q += (mu_j / Sjj) * v;
  }
  // This leaves the row and column at position zero to rounding, so shedding them loses nothing.
  state.sigma -= t * sj.t();
  state.sigma.shed_row(position);
  state.sigma.shed_col(position);
  state.mu -= mu_j * t;
  state.mu.shed_row(position);
  state.phi.shed_col(position);
  state.alpha.shed_row(position);
  state.used.shed_row(position);
}

void Korvane::AddBasisFunction(ModelState& state, arma::uword candidate, double new_alpha,
                               const WorkingBasis& basis, const arma::vec& candidate_column) const {
  const arma::uword M = state.used.n_elem;
  arma::vec basis_candidate;  // basis' * c, the one product with the whole basis (Gaussian)
  arma::vec weighted_candidate;
  if (likelihood == Gaussian) {
    basis_candidate = basis.ColumnProducts(candidate);
    weighted_candidate = state.beta * candidate_column;
  } else {
    weighted_candidate = candidate_column % state.laplace_weights;
  }

  const arma::vec t = (weighted_candidate.t() * state.phi * state.sigma).t();
  // The new function's posterior variance; with new_alpha 1, S 3 and Q 2 it is 0.25, and the mean
  // mu_i is 0.5.
  const double s_ii = 1 / (new_alpha + state.S(candidate));
  const arma::vec s_i = -s_ii * t;
  const arma::mat sigma_top_left = state.sigma - s_i * t.t();
  const double mu_i = s_ii * state.Q(candidate);

  if (likelihood == Gaussian) {
    // beta * basis' times what the model leaves unexplained of the candidate. It must precede the
    // insertion below, as t has only M entries.
    const arma::vec m = state.beta * basis_candidate - state.beta_basis_phi * t;
    state.basis_phi.insert_cols(M, basis_candidate);
    state.beta_basis_phi.insert_cols(M, state.beta * basis_candidate);
    state.S -= s_ii * arma::square(m);
    state.Q -= mu_i * m;
  }

  state.sigma.zeros(M + 1, M + 1);
  // sigma was just cleared, hence the block computed beforehand. M is unsigned, so M - 1 requires
  // a function already in the model; EvaluateDeletions never proposes removing the last one.
  state.sigma.submat(0, 0, M - 1, M - 1) = sigma_top_left;
  state.sigma.col(M).head(M) = s_i;
  state.sigma.row(M).head(M) = s_i.t();
  state.sigma(M, M) = s_ii;

  state.mu -= mu_i * t;
  state.mu.resize(M + 1);
  state.mu(M) = mu_i;

  state.alpha.resize(M + 1);
  state.alpha(M) = new_alpha;
  state.phi.insert_cols(M, candidate_column);
  // The new function goes last everywhere, so index M means the same function in used, alpha, mu,
  // phi and sigma.
  state.used.resize(M + 1);
  state.used(M) = candidate;
}

}  // namespace korvane
