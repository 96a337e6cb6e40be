/*
 * Converts tensors, devices and integer lists between their Python and C++ forms, and installs the
 * translator that turns torch's C++ errors into Python exceptions.
 */
#include "common/tensor_utils.h"

#include <torch/csrc/Device.h>
#include <torch/csrc/Exceptions.h>

#include "common/py_utils.h"

namespace zx {

at::Tensor tensor(py::handle o) {
    if (!is_tensor(o)) {
        raise_format(PyExc_TypeError, "expected a Tensor, got %s", Py_TYPE(o.ptr())->tp_name);
    }
    return THPVariable_Unpack(o.ptr());
}

py::object device_index(const at::Device& d) {
    // The CPU is tested first because a CPU device usually carries no index and would otherwise
    // give None.
    if (d.is_cpu()) return py::int_(0);
    if (!d.has_index()) return py::none();
    return py::int_(d.index());
}

py::object device_object(const at::Device& d) {
    return py::reinterpret_steal<py::object>(THPDevice_New(d));
}

std::vector<int64_t> int_list(py::handle seq) {
    std::vector<int64_t> out;
    for (py::handle item : seq) {
        // Accepts whatever implements __index__; a float is refused with TypeError instead of
        // being truncated.
        PyObject* idx = PyNumber_Index(item.ptr());
        if (idx == nullptr) throw py::error_already_set();
        long long v = PyLong_AsLongLong(idx);
        Py_DECREF(idx);
        // -1 is also a valid value, so only a pending error, such as overflow, marks a failure.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(v);
    }
    return out;
}

py::list to_list(const std::vector<int64_t>& v) {
    py::list out;
    for (int64_t x : v) out.append(py::int_(x));
    return out;
}

void register_error_translation() {
    // An exception matching neither handler leaves the lambda again, and pybind11 passes it to the
    // next translator.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            std::rethrow_exception(p);
        } catch (const c10::Error&) {
            torch::translate_exception_to_python(p);
        } catch (const torch::PyTorchError&) {
            torch::translate_exception_to_python(p);
        }
    });
}

}  // namespace zx
