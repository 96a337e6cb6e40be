// Running correlation statistics of one candidate's holder.
#pragma once
#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <functional>

namespace zx {
namespace py = pybind11;

// Three of the tensors update_running_averages is handed.
struct PairTensors {
    py::object new_neuron_error, dendrite_outs, loss;
};

// What update_running_averages reads of its tensors, when the caller already
// has it from the same values: new_neuron_error.sum(math_tuple) and
// dendrite_outs.mean(math_tuple) (undefined: computed here). `tensors` hands
// out the three tensors, made on first need; `error_object` the error, whose
// shape the diagnostics print.
struct BatchReductions {
    at::Tensor error_sum, output_mean;
    std::function<const PairTensors&()> tensors;
    std::function<py::object()> error_object;
};
void update_running_averages(const BatchReductions& given, py::handle values,
                             py::handle math_tuple, py::handle full_mult, py::handle covariance);

// update_running_averages itself; it reaches the two averaging functions
// through the module globals.
void update_running_averages(py::handle new_neuron_error, py::handle dendrite_outs,
                             py::handle loss, py::handle values, py::handle math_tuple,
                             py::handle full_mult, py::handle covariance);

}  // namespace zx
