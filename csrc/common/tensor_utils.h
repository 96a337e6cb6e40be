// Tensors crossing between Python objects and ATen.
#pragma once
#include <ATen/ATen.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/autograd/python_variable.h>

#include <vector>

namespace zx {
namespace py = pybind11;

inline bool is_tensor(py::handle o) { return THPVariable_Check(o.ptr()); }

// The ATen tensor behind a Python tensor (same TensorImpl, no copy).
at::Tensor tensor(py::handle o);
inline at::Tensor tensor_attr(py::handle o, const char* name) { return tensor(o.attr(name)); }

// The Python object of a tensor: the existing one when the tensor has one.
inline py::object wrap(const at::Tensor& t) {
    return py::reinterpret_steal<py::object>(THPVariable_Wrap(t));
}

// Index of a device's queue: 0 for the CPU, otherwise the device's index
// (None for a device without one, as Python would give).
py::object device_index(const at::Device& d);
py::object device_object(const at::Device& d);

// A Python sequence of integers as a vector.
std::vector<int64_t> int_list(py::handle seq);
py::list to_list(const std::vector<int64_t>& v);

}  // namespace zx
