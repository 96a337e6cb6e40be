// Entry points that look and fail like Python functions: a signature for
// inspect.signature and help(), and a wrong call (missing, surplus or unexpected
// argument) refused with the TypeError a Python function of the same signature
// raises, before pybind11's overload matching sees it.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

// Names of the star parameters of one method, "Class.method", where they are
// not "args" and "kwargs". Call before sign_module.
void star_names(const char* qualname, const char* args, const char* kwargs);

// Signs every function that `m` bound: its module functions and the methods of
// the classes it defines (module attributes whose __module__ is `m`'s name).
// Docstrings stay as they were; a function without one keeps __doc__ None.
void sign_module(py::module_ m);

}  // namespace zx
