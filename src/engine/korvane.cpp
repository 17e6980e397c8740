// Construction of the estimator.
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

}  // namespace korvane
