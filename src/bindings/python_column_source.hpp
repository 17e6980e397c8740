// A column source whose columns live in Python: each request of the engine becomes one call of
// a method of a Python object, with NumPy arrays in and out.
#pragma once

#include <pybind11/pybind11.h>

#include <armadillo>

#include "engine/column_source.hpp"

namespace korvane::bindings {

namespace py = pybind11;

// Adapts any Python object that offers
//   shape                            -> (N, C)
//   measure_columns()                -> (C, C)       (norms, fingerprints)
//   transpose_times(V)               -> C x k        (V: N x k)
//   column(j)                        -> N
//   weighted_products(V, w, scales)  -> (C x k, C)   (w: N, scales: C)
// about the caller's raw columns, as ColumnSource describes them (weighted_products divides
// each value by its column's scale before squaring it). The engine calls it with the interpreter lock held, as it is
// for the whole fit. Whatever the object returns is checked for its shape before the engine
// sees it; Python exceptions pass through the engine unchanged.
class PythonColumnSource final : public ColumnSource {
 public:
  explicit PythonColumnSource(py::object source);

  arma::uword n_rows() const override { return n_rows_; }
  arma::uword n_cols() const override { return n_cols_; }
  void MeasureColumns(arma::vec& norms, arma::vec& fingerprints) const override;
  arma::mat TransposeTimes(const arma::mat& V) const override;
  arma::vec Column(arma::uword j) const override;
  void WeightedProducts(const arma::mat& V, const arma::vec& w, const arma::vec& scales,
                        arma::mat& products, arma::vec& weighted_squared_norms) const override;

 private:
  py::object source_;
  arma::uword n_rows_;
  arma::uword n_cols_;
};

}  // namespace korvane::bindings
