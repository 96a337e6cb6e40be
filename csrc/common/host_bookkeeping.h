// The per-layer bookkeeping that a host network keeps on the entries of its
// layer list and reads in its own forward (an ultralytics model: the source
// index `f`, own index `i`, type name `type`, parameter count `np`). Inference
// forms that replace such an entry carry it over.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

// Copies each of f, i, type and np that `src` has onto `dst`, in that order.
// A missing one is skipped; a bound method is not bookkeeping (nn.Module's own
// `type` method, on a layer that does not carry the name) and is skipped too.
inline void copy_host_bookkeeping(py::handle src, py::handle dst) {
    for (const char* name : {"f", "i", "type", "np"}) {
        PyObject* value = PyObject_GetAttrString(src.ptr(), name);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        py::object held = py::reinterpret_steal<py::object>(value);
        if (PyMethod_Check(value)) continue;
        if (PyObject_SetAttrString(dst.ptr(), name, value) != 0) throw py::error_already_set();
    }
}

}  // namespace zx
