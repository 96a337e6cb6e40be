// Covariance of a candidate output with the neuron error, the batch Pearson
// value, and the surrogate loss whose gradient trains a candidate.
#pragma once
#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <vector>

namespace zx {
namespace py = pybind11;

// One tensor's statistics over the reduced axes: the sum and mean (reduced
// axes dropped), the copy centred on the mean, and the population deviation
// floored at 1e-08.
struct BatchStats {
    at::Tensor sum, mean, centred, deviation;
};


// What one call computed, private to the caller. The training step's batch
// mode computes the covariance of a pair twice from equal inputs; the second
// call reuses these results when the settings read again are unchanged.
struct CovarianceMemo {
    bool valid = false;
    bool by_mean = false;
    bool normalized = false;
    at::Tensor covariance;
    at::Tensor pearson;
    // Filled by every call that had batch statistics at hand (the caller's
    // own tensors, not handed out): the error's, and the mean of the output.
    BatchStats error;
    at::Tensor output_mean;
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
