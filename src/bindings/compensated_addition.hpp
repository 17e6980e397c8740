// Adding symmetric matrices held as their upper triangles, with each addition's rounding error
// carried in a second matrix, in one pass over memory.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace korvane::bindings {

namespace py = pybind11;

// high + low gains addend (+ addend_low, when given) on and above the diagonal: high becomes the
// rounded sum of high and addend, and low gains the rounding error of that addition (and
// addend_low), exactly as the elementwise two-sum would add them. Every argument is a square,
// Fortran-ordered float64 NumPy array of one size, never converted: high and low are written in
// place, their lower triangles left as they are. Runs without the interpreter lock.
void AddUpperWithErrors(py::array high, py::array low, const py::array& addend,
                        const py::object& addend_low);

}  // namespace korvane::bindings
