/*
 * Converts between Python objects and ATen values and turns C++ exceptions into Python ones. The
 * conversions keep no state; rethrow_as_python depends on the exception its caller is still
 * handling.
 */
#include "common/interop.h"

#include <ATen/PythonTorchFunctionTLS.h>
#include <torch/csrc/Exceptions.h>
#include <torch/csrc/autograd/python_variable.h>

#include "common/tensor_utils.h"

namespace zx {

void rethrow_as_python() {
    try {
        throw;
    } catch (py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception&) {
        torch::translate_exception_to_python(std::current_exception());
    }
    // Reached once a branch above has set the Python error, which this exception then takes over.
    throw py::error_already_set();
}

std::optional<at::Scalar> py_number(py::handle o) {
    PyObject* p = o.ptr();
    // bool is a subclass of int, so it goes first; True would otherwise become the integer 1.
    if (PyBool_Check(p)) return at::Scalar(p == Py_True);
    if (PyLong_Check(p)) {
        long long v = PyLong_AsLongLong(p);
        // -1 is also a valid result, so the error flag decides; 2**63 raises OverflowError.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return at::Scalar(static_cast<int64_t>(v));
    }
    if (PyFloat_Check(p)) return at::Scalar(PyFloat_AS_DOUBLE(p));
    return std::nullopt;
}

py::object item(const at::Tensor& t) {
    at::Scalar s = t.item();
    if (s.isBoolean()) return py::bool_(s.toBool());
    if (s.isIntegral(false)) return py::int_(s.toLong());
    if (s.isComplex()) {
        c10::complex<double> c = s.toComplexDouble();
        return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(c.real(), c.imag()));
    }
    return py::float_(s.toDouble());
}

std::vector<int64_t> dims(py::handle o) {
    if (PyLong_Check(o.ptr())) return int_list(py::make_tuple(o));
    return int_list(o);
}

at::Tensor read_only_copy(const at::Tensor& x) {
    at::Tensor d = x.detach();
    // A transposed dense matrix is read in place; a slice with gaps is cloned.
    return d.is_non_overlapping_and_dense() ? d : d.clone();
}

bool plain_tensor(py::handle o) {
    return THPVariable_CheckExact(o.ptr()) && !at::impl::torch_function_mode_enabled();
}

}  // namespace zx
