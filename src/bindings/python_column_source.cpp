// Calls into a Python column source, with every answer checked against the shape the engine
// relies on.
#include "bindings/python_column_source.hpp"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/array_conversion.hpp"

namespace korvane::bindings {

namespace {

using Float64Array = py::array_t<double, py::array::f_style | py::array::forcecast>;

// The separator is left out only while the text is empty, so {5, 3} gives "5 x 3" and {5} gives
// "5"; a zero-dimensional array gives an empty text.
std::string Describe(const std::vector<arma::uword>& shape) {
  std::string text;
  for (const arma::uword extent : shape) text += (text.empty() ? "" : " x ") + std::to_string(extent);
  return text;
}

// The answer of `method` as a column-major float64 array of the expected shape; anything else
// is reported with the method's name.
Float64Array CheckedArray(const py::handle& answer, const std::string& method,
                          const std::vector<arma::uword>& expected) {
  // An answer of another type or memory order, such as an integer or row-major array, is converted
  // to a new array here.
  Float64Array array = Float64Array::ensure(answer);  // clears the Python error on failure
  if (!array) throw std::runtime_error(method + "() must return float64 values");
  // The number of dimensions counts too: a 5 x 1 answer is refused where a length of 5 is
  // expected. The callers hand Armadillo a bare pointer with the expected extents, so this
  // comparison keeps their reads inside the array.
  const std::vector<arma::uword> shape(array.shape(), array.shape() + array.ndim());
  if (shape != expected) {
    throw std::runtime_error(method + "() returned an array of shape " + Describe(shape) +
                             " where " + Describe(expected) + " was expected");
  }
  return array;
}

arma::mat CheckedMatrix(const py::handle& answer, const std::string& method, arma::uword rows,
                        arma::uword cols) {
  const Float64Array array = CheckedArray(answer, method, {rows, cols});
  // Building from a const pointer copies the values, so the matrix outlives the NumPy array. Both
  // sides must be column-major for the copy to keep its layout.
  return arma::mat(array.data(), rows, cols);
}

arma::vec CheckedColumn(const py::handle& answer, const std::string& method, arma::uword length) {
  const Float64Array array = CheckedArray(answer, method, {length});
  return arma::vec(array.data(), length);
}

// The two arrays that `method` answers with.
py::tuple Pair(const py::object& answer, const std::string& method) {
  // The type is tested first, so that an answer without a length gets this message and not
  // Python's own error from len(). A list of two arrays is refused as well.
  if (!py::isinstance<py::tuple>(answer) || py::len(answer) != 2) {
    throw std::runtime_error(method + "() must return a tuple of two arrays");
  }
  return answer.cast<py::tuple>();
}

}  // namespace

PythonColumnSource::PythonColumnSource(py::object source) : source_(std::move(source)) {
  // Read once, at construction: the checks of all later answers use these two extents.
  const auto shape = source_.attr("shape").cast<std::pair<arma::uword, arma::uword>>();
  n_rows_ = shape.first;
  n_cols_ = shape.second;
}

void PythonColumnSource::MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const {
  const auto answer = Pair(source_.attr("measure_columns")(), "measure_columns");
  norms = CheckedColumn(answer[0], "measure_columns", n_cols_);
  fingerprints = CheckedColumn(answer[1], "measure_columns", n_cols_);
}

arma::mat PythonColumnSource::TransposeTimes(const arma::mat& V) const {
  // With 20 columns and a V of 3 columns the answer must be 20 x 3; for a V of one column it must
  // still be two-dimensional, 20 x 1.
  return CheckedMatrix(source_.attr("transpose_times")(ArrayFromMatrix(V)), "transpose_times",
                       n_cols_, V.n_cols);
}

arma::vec PythonColumnSource::Column(arma::uword j) const {
  return CheckedColumn(source_.attr("column")(j), "column", n_rows_);
}

void PythonColumnSource::WeightedProducts(const arma::mat& V, const arma::vec& w,
                                          const arma::vec& scales, arma::mat& products,
                                          arma::vec& weighted_squared_norms) const {
  const auto answer = Pair(source_.attr("weighted_products")(
                               ArrayFromMatrix(V), ArrayFromColumn(w), ArrayFromColumn(scales)),
                           "weighted_products");
  products = CheckedMatrix(answer[0], "weighted_products", n_cols_, V.n_cols);
  weighted_squared_norms = CheckedColumn(answer[1], "weighted_products", n_cols_);
}

}  // namespace korvane::bindings
