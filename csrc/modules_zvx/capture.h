// Neuron-error capture in backward and the clean-up of the per-device queues.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

void filter_backward_zx(py::handle val, py::handle values);
void apply_zx_zero(py::handle self);
// Raises RuntimeError after its two lines when the output queue is empty.
void check_dendrite_outs(py::handle values, py::handle device_index);
// "Dendrite outs and neuron errors are currently stacked (o/e) times", from the
// holder's queues at device index 0.
py::str stacked_line(py::handle holder);

}  // namespace zx
