// Covariance of a candidate output with the neuron error, the batch Pearson
// value, and the surrogate loss whose gradient trains a candidate.
#pragma once
#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

// get_current_covariance itself; `values` is the holder or None. Writes
// values.current_batch_pearson when a holder is given.
at::Tensor get_current_covariance(const at::Tensor& dendrite_outs,
                                  const at::Tensor& new_neuron_error, at::IntArrayRef math_tuple,
                                  at::IntArrayRef view_tuple, py::handle values);

// covariance_loss itself.
at::Tensor covariance_loss(const at::Tensor& current_cov, const at::Tensor& error,
                           const at::Tensor& average_error, const at::Tensor& output);

}  // namespace zx
