// Running correlation statistics of one candidate's holder.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

// update_running_averages itself; it reaches the two averaging functions
// through the module globals.
void update_running_averages(py::handle new_neuron_error, py::handle dendrite_outs,
                             py::handle loss, py::handle values, py::handle math_tuple,
                             py::handle full_mult, py::handle covariance);

}  // namespace zx
