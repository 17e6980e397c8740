// Construction of the estimator, where its progress lines go, and what its sample weights or its
// condensed rows make of the observation count, the targets' variance and the residuals.
#include "engine/korvane.hpp"

#include <cstdarg>
#include <cstdio>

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

void Korvane::Report(const char* format, ...) const {
  std::va_list arguments;
  va_start(arguments, format);
  if (!progress_sink) {
    std::vprintf(format, arguments);
    va_end(arguments);
    return;
  }
  std::va_list measuring;
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  progress_sink(text);
}

double Korvane::ObservationCount(arma::uword n_rows) const {
  if (condensed_rows) return condensed_rows->observation_count;
  return sample_weights.is_empty() ? static_cast<double>(n_rows) : arma::accu(sample_weights);
}

double Korvane::TargetVariance(const arma::vec& targets) const {
  if (condensed_rows) return condensed_rows->target_variance;
  if (sample_weights.is_empty()) return arma::var(targets);
  // The targets are sqrt(w) t: sum(w t) = sqrt(w)' targets and sqrt(w) (t - mean) the
  // deviations that the weighted sum of squares adds up.
  const arma::vec row_scales = arma::sqrt(sample_weights);
  const double count = arma::accu(sample_weights);
  const double mean = arma::dot(row_scales, targets) / count;
  const double squares = arma::accu(arma::square(targets - mean * row_scales));
  return squares / (count > 1 ? count - 1 : count);
}

double Korvane::ResidualOffset() const {
  return condensed_rows ? condensed_rows->residual_offset : 0.0;
}

}  // namespace korvane
