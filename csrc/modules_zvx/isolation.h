// Cutting inputs out of the autograd graph.
#pragma once
#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace zx {
namespace py = pybind11;

// (processed structure, device of the last tensor met or None).
std::pair<py::object, py::object> killer_recursive(py::handle in_vals, py::handle killing);
// The same call through the module global, unpacked into its two results.
std::pair<py::object, py::object> call_killer_recursive(py::handle in_vals, py::handle killing);

// Identity forward, zero gradient backward.
at::Tensor grad_killer(const at::Tensor& inp);

}  // namespace zx
