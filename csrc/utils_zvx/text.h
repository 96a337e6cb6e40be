// Text joined as Python joins it.
#pragma once
#include <pybind11/pybind11.h>

#include "common/py_utils.h"

namespace zx {
namespace py = pybind11;

// a + b with the interpreter's own rules (and TypeError texts).
inline py::object concat(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

}  // namespace zx
