// Covariance of a candidate output with the neuron error, the batch Pearson
// value, and the surrogate loss whose gradient trains a candidate.
#pragma once
#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <vector>

namespace zx {
namespace py = pybind11;

// What one call computed, private to the caller. The training step's batch
// mode computes the covariance of a pair twice from equal inputs; the second
// call reuses these results when the settings read again are unchanged.
struct CovarianceMemo {
    bool valid = false;
    bool by_mean = false;
    bool normalized = false;
    at::Tensor covariance;
    at::Tensor pearson;
    // Given by the caller: new_neuron_error.mean(math_tuple), already computed
    // from the same tensor; taken as the batch centre of the error.
    at::Tensor parent_mean;
    std::vector<int64_t> parent_mean_dims;
};

// get_current_covariance itself; `values` is the holder or None. Writes
// values.current_batch_pearson when a holder is given. With a memo: reuses it
// when valid and the settings agree, otherwise records this call into it.
at::Tensor get_current_covariance(const at::Tensor& dendrite_outs,
                                  const at::Tensor& new_neuron_error, at::IntArrayRef math_tuple,
                                  at::IntArrayRef view_tuple, py::handle values,
                                  CovarianceMemo* memo = nullptr);

// covariance_loss itself.
at::Tensor covariance_loss(const at::Tensor& current_cov, const at::Tensor& error,
                           const at::Tensor& average_error, const at::Tensor& output);

}  // namespace zx
