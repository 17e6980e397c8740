// Construction of the estimator, and what its sample weights make of the observation count and
// the targets' variance.
#include "engine/korvane.hpp"

namespace korvane {

Korvane::Korvane(Likelihood likelihood, int iterations, bool use_bias, bool verbose,
                 bool prioritize_addition, bool prioritize_deletion, bool fixed_noise,
                 std::optional<double> noise_std)
    : likelihood(likelihood),
      iterations(iterations),
      verbose(verbose),
      use_bias(use_bias),
      fixed_noise(fixed_noise),
      noise_std(noise_std),
      prioritize_addition(prioritize_addition),
      prioritize_deletion(prioritize_deletion) {}

double Korvane::ObservationCount(arma::uword n_rows) const {
  return sample_weights.is_empty() ? static_cast<double>(n_rows) : arma::accu(sample_weights);
}

double Korvane::TargetVariance(const arma::vec& targets) const {
  if (sample_weights.is_empty()) return arma::var(targets);
  // The targets are sqrt(w) t: sum(w t) = sqrt(w)' targets and sqrt(w) (t - mean) the
  // deviations that the weighted sum of squares adds up.
  const arma::vec row_scales = arma::sqrt(sample_weights);
  const double count = arma::accu(sample_weights);
  const double mean = arma::dot(row_scales, targets) / count;
  const double squares = arma::accu(arma::square(targets - mean * row_scales));
  return squares / (count > 1 ? count - 1 : count);
}

}  // namespace korvane
