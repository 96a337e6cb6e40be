// The refresh walk: every blockwise layer of a network replaced by a threaded module.
#pragma once
#include <pybind11/pybind11.h>

namespace zx::bareload {
namespace py = pybind11;

void bind_refresh(py::module_& m);

}  // namespace zx::bareload
