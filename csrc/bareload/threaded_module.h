// The threaded inference module: an nn.Module subclass whose methods are C++.
#pragma once
#include <pybind11/pybind11.h>

namespace zx::bareload {
namespace py = pybind11;

// Builds the class ZVNModulePyThread as a subclass of `module_base` and binds
// its methods; returns the class.
py::object make_threaded_class(py::module_& m, py::handle module_base);

}  // namespace zx::bareload
