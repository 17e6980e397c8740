// The upper-triangle compensated addition of symmetric matrices held in two parts.
#include "bindings/compensated_addition.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace korvane::bindings {

namespace {

// Refuses what is not a float64, Fortran-ordered matrix of `size` rows and columns (writable,
// when `written`): a converted copy would take the writes instead of the caller's array.
void CheckMatrix(const py::array& matrix, const char* name, py::ssize_t size, bool written) {
  const bool fortran = (matrix.flags() & py::array::f_style) != 0;
  // Equal, not the same object: an unpickled array has a dtype of its own.
  if (!matrix.dtype().equal(py::dtype::of<double>()) || matrix.ndim() != 2 || !fortran ||
      matrix.shape(0) != size || matrix.shape(1) != size)
    throw std::invalid_argument(std::string(name) +
                                " must be a Fortran-ordered float64 matrix of " +
                                std::to_string(size) + " x " + std::to_string(size));
  if (written && !matrix.writeable())
    throw std::invalid_argument(std::string(name) + " must be writable");
}

}  // namespace

void AddUpperWithErrors(py::array high, py::array low, const py::array& addend,
                        const py::object& addend_low) {
  const py::ssize_t size = high.ndim() == 2 ? high.shape(0) : -1;
  CheckMatrix(high, "high", size, true);
  CheckMatrix(low, "low", size, true);
  CheckMatrix(addend, "addend", size, false);
  const double* term_errors = nullptr;
  if (!addend_low.is_none()) {
    const auto other_low = addend_low.cast<py::array>();
    CheckMatrix(other_low, "addend_low", size, false);
    term_errors = static_cast<const double*>(other_low.data());
  }
  auto* sums = static_cast<double*>(high.mutable_data());
  auto* errors = static_cast<double*>(low.mutable_data());
  const auto* terms = static_cast<const double*>(addend.data());
  const auto order = static_cast<std::size_t>(size);
  py::gil_scoped_release unlocked;
  for (std::size_t column = 0; column < order; ++column) {
    const std::size_t first = column * order;
    for (std::size_t at = first; at <= first + column; ++at) {
      const double mine = sums[at];
      const double theirs = terms[at];
      const double total = mine + theirs;
      const double theirs_part = total - mine;
      const double error = (mine - (total - theirs_part)) + (theirs - theirs_part);
      const double carried = term_errors == nullptr ? errors[at] : errors[at] + term_errors[at];
      sums[at] = total;
      errors[at] = carried + error;
    }
  }
}

}  // namespace korvane::bindings
