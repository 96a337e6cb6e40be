// Python's own semantics for `a, b = x`, `range(n)` and `f(*a, **k)` from C++.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace zx {
namespace py = pybind11;

// a, b, ... = obj: exactly n items, with Python's TypeError / ValueError texts.
std::vector<py::object> unpack(py::handle obj, size_t n);

// The number of steps of range(count): count through __index__, 0 when negative.
Py_ssize_t range_count(py::handle count);

// fn(*args, **kwargs) with Python's checks: kwargs must be a mapping and args
// an iterable (texts as the interpreter gives them); kwargs is never changed.
py::object call_spread(py::handle fn, py::handle args, py::handle kwargs);

}  // namespace zx
