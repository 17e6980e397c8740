// One fit run from Python, however its data reaches the engine, and the dictionary it returns.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "engine/korvane.hpp"

namespace korvane::bindings {

namespace py = pybind11;

// Runs `fit` (a call of one of the estimator's Inference overloads) with Python's signal
// handlers asked once per iteration, so that Ctrl-C ends a long fit with KeyboardInterrupt; then
// copies the eight result members into a new dictionary.
py::dict RunFit(Korvane& estimator, const std::function<void()>& fit);

}  // namespace korvane::bindings
