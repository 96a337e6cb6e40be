// One neuron module folded into a ZVNLayer.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

// Deletes the base package's `wrapped` marker from every parameter of model.
void unwrap_params(py::handle model);
// A new ZVNLayer from the neuron module's layers, processors and cascade
// weights; points the processor objects' pre and post at their methods.
py::object convert_to_zvn_layer_block(py::handle pretrained_dendrite);

}  // namespace zx
