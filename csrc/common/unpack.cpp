/*
 * Reproduces Python's sequence unpacking, the count rule of range(n) and calls of the form
 * fn(*args, **kwargs). The is_iterable test lets unpack and call_spread tell an object that cannot
 * be iterated from one whose own iteration fails, so the latter's error reaches the caller
 * unchanged.
 */
#include "common/unpack.h"

#include "common/private_api.h"
#include "common/py_utils.h"

namespace zx {

namespace {

bool is_iterable(PyObject* o) { return Py_TYPE(o)->tp_iter != nullptr || PySequence_Check(o); }

}  // namespace

std::vector<py::object> unpack(py::handle obj, size_t n) {
    PyObject* raw = PyObject_GetIter(obj.ptr());
    if (raw == nullptr) {
        // A TypeError raised inside the object's own __iter__ must not be replaced, so the type is
        // checked as well as the error.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !is_iterable(obj.ptr())) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(raw);
    std::vector<py::object> items;
    items.reserve(n);
    while (items.size() < n) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            // A null item means either the end or a failure; only the error state tells them
            // apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n,
                         items.size());
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    // One item beyond n is drawn to detect a surplus: with n = 2, [1, 2, 3] fails on the 3. An
    // endless iterator is thus advanced only n + 1 times.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

Py_ssize_t range_count(py::handle count) {
    py::object index = steal(PyNumber_Index(count.ptr()));
    Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A negative count means no iterations, as range(-3) is empty.
    return n < 0 ? 0 : n;
}

py::object call_spread(py::handle fn, py::handle args, py::handle kwargs) {
    // The keyword mapping is merged first, as the interpreter does.
    py::object kw = steal(PyDict_New());
    // Merging into a new dict keeps the caller's mapping out of the callee's reach. An
    // AttributeError is taken to mean that kwargs is not a mapping.
    if (PyDict_Merge(kw.ptr(), kwargs.ptr(), 1) != 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            py::object name = steal(private_api::function_str(fn.ptr()));
            raise_format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                         name.ptr(), Py_TYPE(kwargs.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object pos;
    // Only an exact tuple is passed on as it is; a subclass may define its own __iter__, which
    // PySequence_Tuple respects.
    if (PyTuple_CheckExact(args.ptr())) {
        pos = py::reinterpret_borrow<py::object>(args);
    } else {
        if (!is_iterable(args.ptr())) {
            py::object name = steal(private_api::function_str(fn.ptr()));
            raise_format(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s",
                         name.ptr(), Py_TYPE(args.ptr())->tp_name);
        }
        pos = steal(PySequence_Tuple(args.ptr()));
    }
    return steal(PyObject_Call(fn.ptr(), pos.ptr(), kw.ptr()));
}

}  // namespace zx
