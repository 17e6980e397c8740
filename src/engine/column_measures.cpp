// Fingerprint weights and norms shared by the in-memory column sources.
#include "engine/column_measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

arma::vec FingerprintWeights(arma::uword n_rows) {
  arma::vec r = arma::regspace(0, static_cast<double>(n_rows) - 1) * 0.6180339887498949;
  return r - arma::floor(r) - 0.5;
}

bool SumOfSquaresIsAccurate(double sum_of_squares) {
  // A square that underflows loses at most 2^-1075; above min / epsilon (2^-970), N of them
  // move the sum by less than its own rounding for any N below 2^52.
  constexpr double kSmallestAccurate =
      std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon();
  return sum_of_squares >= kSmallestAccurate && std::isfinite(sum_of_squares);
}

double RobustNorm(const arma::vec& column) {
  if (!column.is_finite()) return std::numeric_limits<double>::quiet_NaN();
  const double largest = column.is_empty() ? 0.0 : arma::abs(column).max();
  if (largest == 0) return 0;
  const int exponent = std::ilogb(largest);
  arma::vec scaled = column;
  scaled.transform([exponent](double x) { return std::ldexp(x, -exponent); });
  return std::ldexp(std::sqrt(arma::dot(scaled, scaled)), exponent);
}

double PowerOfTwoFactor(double magnitude) {
  if (!(magnitude != 0) || !std::isfinite(magnitude)) return 1.0;
  return std::ldexp(1.0, -std::clamp(std::ilogb(magnitude), -1022, 1022));
}

arma::vec PowerOfTwoFactors(arma::vec magnitudes) {
  return magnitudes.transform(PowerOfTwoFactor);
}

}  // namespace korvane
