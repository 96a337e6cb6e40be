// Reduction triple (math_tuple, view_tuple, full_mult) of a tensor for one
// statistics holder.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

// get_tuples_and_mult(val, values) itself.
py::object get_tuples_and_mult(py::handle val, py::handle values);

// The same call through the module global, so that a replacement takes effect.
py::object call_get_tuples_and_mult(py::handle val, py::handle values);

}  // namespace zx
