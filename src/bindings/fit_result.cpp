// The fit call shared by the extension modules, with or without the interpreter lock, and the
// result dictionary they return.
#include "bindings/fit_result.hpp"

#include <chrono>

#include "bindings/array_conversion.hpp"

namespace korvane::bindings {

namespace {

// Taking the lock back costs up to a switch interval (5 ms by default) when another thread
// runs Python: asking this rarely keeps that wait a small share of a fit, and Ctrl-C prompt.
constexpr std::chrono::milliseconds kUnlockedCheckInterval{20};

bool InMainThread() {
  const py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

std::function<bool()> SignalCheck(InterpreterLock lock) {
  if (lock == InterpreterLock::Held) return [] { return PyErr_CheckSignals() != 0; };
  if (!InMainThread()) return {};
  return [last_asked = std::chrono::steady_clock::time_point()]() mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_asked < kUnlockedCheckInterval) return false;
    last_asked = now;
    const py::gil_scoped_acquire held;
    return PyErr_CheckSignals() != 0;
  };
}

}  // namespace

py::dict RunFit(Korvane& estimator, const std::function<void()>& fit, InterpreterLock lock) {
  estimator.interruption_check = SignalCheck(lock);
  try {
    if (lock == InterpreterLock::Released) {
      const py::gil_scoped_release released;
      fit();
    } else {
      fit();
    }
  } catch (const FitInterrupted&) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();  // the handler's exception, usually KeyboardInterrupt
  }

  py::dict result;
  result["mean"] = ArrayFromColumn(estimator.mean);
  result["covariance"] = ArrayFromMatrix(estimator.covariance);
  result["relevant_idx"] = ArrayFromIndices(estimator.relevant_idx);
  result["alpha"] = ArrayFromColumn(estimator.alpha);
  result["beta"] = py::float_(estimator.beta);
  result["n_iter"] = py::int_(estimator.n_iter);
  result["status"] = py::int_(estimator.status);
  result["log_marginal_likelihood_trace"] = ArrayFromColumn(estimator.log_marginal_likelihood_trace);
  return result;
}

}  // namespace korvane::bindings
