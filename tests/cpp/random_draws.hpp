// Random test data that are the same numbers on every platform: the library's own generator
// draws other numbers from one release to the next, and fixtures chosen for what their numbers
// show would show it only where they were chosen.
#pragma once

#include <armadillo>

#include <cmath>
#include <cstdint>
#include <random>

namespace draws {

// The standard fixes mt19937_64's sequence exactly; the distributions below are spelled out for
// the same reason (the standard library's own are left to each implementation).
inline std::mt19937_64& Generator() {
  static std::mt19937_64 generator(5489u);
  return generator;
}

inline void Seed(std::uint64_t seed) { Generator().seed(seed); }

// Uniform on [0, 1), from the top 53 bits of one draw.
inline double UniformDraw() {
  return static_cast<double>(Generator()() >> 11) * 0x1.0p-53;
}

// Standard normal by Box-Muller, from two uniform draws (the first moved to (0, 1]).
inline double NormalDraw() {
  const double radius = std::sqrt(-2.0 * std::log(1.0 - UniformDraw()));
  return radius * std::cos(2.0 * arma::datum::pi * UniformDraw());
}

// Matrices are filled column by column.
inline arma::mat Normal(arma::uword n_rows, arma::uword n_cols) {
  arma::mat values(n_rows, n_cols);
  for (double& value : values) value = NormalDraw();
  return values;
}
inline arma::vec Normal(arma::uword n) { return arma::vectorise(Normal(n, 1)); }

inline arma::mat Uniform(arma::uword n_rows, arma::uword n_cols) {
  arma::mat values(n_rows, n_cols);
  for (double& value : values) value = UniformDraw();
  return values;
}
inline arma::vec Uniform(arma::uword n) { return arma::vectorise(Uniform(n, 1)); }

}  // namespace draws
