// One fit run from Python, however its data reaches the engine, and the dictionary it returns.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "engine/korvane.hpp"

namespace korvane::bindings {

namespace py = pybind11;

// Whether the engine holds the interpreter lock while it fits.
enum class InterpreterLock {
  // Anything the fit calls may run Python (a Python column source).
  Held,
  // The fit reads only buffers that the caller keeps alive, so other Python threads, and fits
  // in them, run meanwhile.
  Released,
};

// Runs `fit` (a call of one of the estimator's Inference overloads) so that Ctrl-C ends a long
// fit with KeyboardInterrupt, then copies the eight result members into a new dictionary. With
// the lock held, Python's signal handlers are asked once per iteration and after every step of
// a posterior-mode search. With it released they are asked only from the main thread, the only
// one where Python runs them, and at most every few milliseconds, since taking the lock back
// may wait for another thread's switch interval; a fit in any other thread runs to its end.
py::dict RunFit(Korvane& estimator, const std::function<void()>& fit,
                InterpreterLock lock = InterpreterLock::Held);

}  // namespace korvane::bindings
