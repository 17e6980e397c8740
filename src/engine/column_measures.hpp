// What the column sources and the working basis compute the same way: the fingerprint weights,
// column norms that stay accurate at any scale a double can hold, and the powers of two that
// bring values of any size near 1 without changing their digits.
#pragma once

#include <armadillo>

#include <cmath>

namespace korvane {

// The fingerprint weights of N rows: a fixed, irregular sequence in [-0.5, 0.5).
arma::vec FingerprintWeights(arma::uword n_rows);

// Whether the square root of a plain sum of squares is the column's norm to rounding: the sum
// neither overflowed nor fell where squares lose digits to underflow.
bool SumOfSquaresIsAccurate(double sum_of_squares);

// The Euclidean norm of a column whose plain sum of squares is not accurate: its values are
// brought to a largest magnitude in [1, 2) by a power of two first, which is exact. NaN for a
// column holding a value that is not finite.
double RobustNorm(const arma::vec& column);

// 2^-e for the binary exponent e of each magnitude (1 for zero or a value that is not finite),
// e kept where 2^-e and 2^e are normal doubles. Multiplying by it is exact for every value that
// stays normal, so that a sum of products of such values has the digits of the unscaled sum
// while its partial sums stay in range.
arma::vec PowerOfTwoFactors(arma::vec magnitudes);
double PowerOfTwoFactor(double magnitude);  // the same for one magnitude

// The scale a weighted sum of squares divides a column by: its norm where that is finite and
// positive, else 1.
inline double NormScale(double norm) { return std::isfinite(norm) && norm > 0 ? norm : 1.0; }

// A column's norm from the plain sum of its squares, which a source forms in its one pass over
// all columns; column() is asked for the values only when that sum is not accurate.
template <typename FetchColumn>
double NormFromSumOfSquares(double sum_of_squares, FetchColumn column) {
  return SumOfSquaresIsAccurate(sum_of_squares) ? std::sqrt(sum_of_squares) : RobustNorm(column());
}

}  // namespace korvane
