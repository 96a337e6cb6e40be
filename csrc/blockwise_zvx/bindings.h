// Binding entry points of the concerns of zorvex.blockwise_zvx, in binding order.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

void bind_layer(py::module_& m);    // layer.cpp
void bind_convert(py::module_& m);  // convert.cpp
void bind_walk(py::module_& m);     // walk.cpp

}  // namespace zx
