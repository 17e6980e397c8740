// The fit call shared by the extension modules and the result dictionary they return.
#include "bindings/fit_result.hpp"

#include "bindings/array_conversion.hpp"

namespace korvane::bindings {

py::dict RunFit(Korvane& estimator, const std::function<void()>& fit) {
  estimator.interruption_check = [] { return PyErr_CheckSignals() != 0; };
  try {
    fit();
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
