// Python values and errors around ATen calls: numbers as scalars, item(),
// axis lists, and C++ exceptions turned into the Python exception torch raises.
#pragma once
#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace zx {
namespace py = pybind11;

// Sets the Python error that torch would set for the exception being handled
// and throws it as py::error_already_set. Call only inside a catch block.
[[noreturn]] void rethrow_as_python();

// Runs f; any C++ exception leaves as py::error_already_set, so that callers
// can test its Python type (except clauses written in C++).
template <typename F>
decltype(auto) python_errors(F&& f) {
    try {
        return f();
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        rethrow_as_python();
    }
}

// Runs f, tensor arithmetic that touches no Python object, with the GIL
// released so that other Python threads go on meanwhile; C++ errors leave as
// the Python exceptions torch raises.
template <typename F>
decltype(auto) without_gil(F&& f) {
    try {
        py::gil_scoped_release no_gil;
        return f();
    } catch (...) {
        rethrow_as_python();
    }
}

// A Python bool, int or float as the scalar torch's argument parser makes of
// it; nullopt for any other object.
std::optional<at::Scalar> py_number(py::handle o);

// t.item() as Python gives it (bool, int, float or complex).
py::object item(const at::Tensor& t);

// Axes or sizes given as one int or a sequence of ints.
std::vector<int64_t> dims(py::handle o);

// x.detach().clone() for arithmetic that only reads it: a dense tensor is read
// in place (its clone would have the same strides and values), any other one
// is cloned so that reductions see the layout a clone has.
at::Tensor read_only_copy(const at::Tensor& x);

// A tensor that takes no detour through __torch_function__ (plain tensors and
// parameters, no torch-function mode active).
bool plain_tensor(py::handle o);

}  // namespace zx
