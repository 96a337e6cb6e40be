/*
 * Gives C++ code the behaviour of Python operations by calling the CPython API and turning its
 * failure results into a thrown py::error_already_set. Name lookups start from one stored module
 * object, so bind_module has to run before global, set_global or the option getters. A second
 * table holds the functions remembered by name, and is_original compares against it so that a
 * caller can choose a direct C++ path. Nearly all of this touches reference counts or the Python
 * error state, so callers hold the GIL.
 */
#include "common/py_utils.h"

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <unordered_map>

namespace zx {

namespace {
// Process-lifetime state, held as objects in containers that are never
// destroyed (see common/process_lifetime.h): no reference is dropped after the
// interpreter has finalized.
py::object& module_ref() {
    static auto* module = new py::object();
    return *module;
}
std::unordered_map<std::string, py::object>& originals() {
    static auto* map = new std::unordered_map<std::string, py::object>();
    return *map;
}
}  // namespace

// Until this has run the stored object is null, and global would hand that null to
// PyModule_GetDict. A later call replaces the module for every lookup that follows.
void bind_module(py::module_ m) { module_ref() = std::move(m); }

py::module_ this_module() { return py::reinterpret_borrow<py::module_>(module_ref()); }

py::object global(const char* name) {
    PyObject* dict = PyModule_GetDict(module_ref().ptr());
    // Both dict lookups give borrowed references, so the return below takes its own reference; the
    // object then survives the name being rebound.
    PyObject* value = PyDict_GetItemString(dict, name);
    if (value == nullptr) {
        PyObject* builtins = PyEval_GetBuiltins();
        value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    }
    if (value == nullptr) raise_format(PyExc_NameError, "name '%s' is not defined", name);
    return py::reinterpret_borrow<py::object>(value);
}

void set_global(const char* name, py::handle value) {
    if (PyObject_SetAttrString(module_ref().ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

void remember_original(const char* name, py::handle fn) {
    // The table owns a reference, so the function's address cannot be reused by another object
    // while is_original compares against it. Remembering a name again replaces its entry.
    originals()[name] = py::reinterpret_borrow<py::object>(fn);
}

bool is_original(const char* name, py::handle fn) {
    auto& map = originals();
    auto it = map.find(name);
    // Identity, not equality, decides. A name that was never remembered gives false, which sends
    // the caller through the Python call.
    return it != map.end() && it->second.ptr() == fn.ptr();
}

py::object steal(PyObject* o) {
    // A null pointer must come with a Python error already set, because error_already_set takes
    // its content from there.
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

static bool compare(py::handle a, py::handle b, int op) {
    // The result is -1 for an error, otherwise 0 or 1. Identity is tested first for Py_EQ and
    // Py_NE, so an object equals itself here without its __eq__ being called.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
bool lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

py::object attr_or_none(py::handle o, const char* name) {
    PyObject* value = PyObject_GetAttrString(o.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        // The handled error has to be cleared, or it would stay pending and surface in some later,
        // unrelated API call.
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(value);
}

bool has_attr(py::handle o, const char* name) {
    PyObject* value = PyObject_GetAttrString(o.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(value);
    return true;
}

Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::str len_str(py::handle o) { return py::str(py::int_(length(o))); }

// A tuple supplies one value per placeholder, as with Python's % operator: (1, 2) fills "%d %d".
// To print a tuple as a single value, wrap it in a tuple of one.
py::str format(const char* fmt, py::handle arg) {
    py::str f(fmt);
    PyObject* r = PyUnicode_Format(f.ptr(), arg.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

void print_exception(py::error_already_set& e) {
    // Report it as the exception being handled, the way traceback.print_exc does.
    py::module_ tb = py::module_::import("traceback");
    py::module_ sys = py::module_::import("sys");
    // Before 3.12 a fetched exception does not carry its traceback.
    py::object trace = e.trace();
    if (trace && !trace.is_none() && PyException_SetTraceback(e.value().ptr(), trace.ptr()) != 0) {
        throw py::error_already_set();
    }
    // sys.stderr is read at the time of the call, so a stream that replaced it receives the
    // report.
    tb.attr("print_exception")(e.value(), py::arg("limit") = py::none(),
                               py::arg("file") = sys.attr("stderr"), py::arg("chain") = true);
}

void system_exit(py::object code) {
    py::module_::import("sys").attr("exit")(code);
    // sys.exit always raises; reaching here means it was replaced.
    raise(PyExc_SystemExit, "sys.exit returned");
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    // Constructing error_already_set fetches the pending error out of the interpreter, so the
    // error must be set first.
    throw py::error_already_set();
}

void raise_format(PyObject* type, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    PyErr_FormatV(type, fmt, args);
    va_end(args);
    throw py::error_already_set();
}

void raise_from(py::error_already_set& cause, PyObject* type, const std::string& message) {
    // pybind11's raise_from only sets the new error with its cause attached; the throw below is
    // what leaves C++.
    py::raise_from(cause, type, message.c_str());
    throw py::error_already_set();
}

py::object get_item_at(py::handle o, Py_ssize_t i) {
    // The index goes in as an ordinary key, so -1 is the last item of a list but the key -1 of a
    // dict.
    return steal(PyObject_GetItem(o.ptr(), py::int_(i).ptr()));
}
py::object get_item(py::handle o, const char* key) { return get_item(o, py::str(key)); }
py::object get_item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

void set_item(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
void set_item(py::handle o, const char* key, py::handle value) { set_item(o, py::str(key), value); }

namespace {

// Lowest usable address of this thread's stack (it grows downwards), 0 when unknown.
uintptr_t stack_floor() {
    // Each thread runs the lambda once, on its first call, and keeps the result. A floor of 0
    // switches the stack test in RecursiveCall off, since no address lies below it.
    thread_local uintptr_t floor = [] {
        uintptr_t result = 0;
#if defined(__linux__)
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 0) {
                // Room left for the frames a level runs through (Python code, torch).
                const size_t margin = std::min<size_t>(size / 4, size_t(1) << 20);
                // An 8 MiB stack has a quarter of 2 MiB, capped to a margin of 1 MiB; a 512 KiB
                // stack keeps 128 KiB.
                result = reinterpret_cast<uintptr_t>(low) + margin;
            }
            // Runs whether or not the stack query succeeded, because pthread_getattr_np has
            // already initialised the attributes.
            pthread_attr_destroy(&attr);
        }
#endif
        return result;
    }();
    return floor;
}

}  // namespace

RecursiveCall::RecursiveCall(const char* where) {
    char here;
    // The address of a local variable stands for the current depth of the stack.
    if (reinterpret_cast<uintptr_t>(&here) < stack_floor()) {
        raise_format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    }
    // A constructor that throws gets no destructor call, so neither failure may leave the count
    // raised. The stack test therefore comes before the count is taken, and a failing
    // Py_EnterRecursiveCall undoes its own step.
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
}

RecursiveCall::~RecursiveCall() { Py_LeaveRecursiveCall(); }

void require_exact(py::handle value, PyTypeObject* type, const char* name) {
    if (Py_TYPE(value.ptr()) == type) return;
    raise_format(PyExc_TypeError, "argument \"%s\" must be %s, not %s", name, type->tp_name,
                 Py_TYPE(value.ptr())->tp_name);
}

py::object opts() { return global("GZV").attr("opts"); }
py::object opt(const char* getter) {
    // Interned names, one per getter text; a method call without a bound method.
    // Kept for the life of the process, as module_ref() above.
    static auto* names = new std::unordered_map<const char*, py::object>();
    // The key is the pointer, not the text, so pass string literals: a buffer refilled with
    // another name would find the old entry. Equal texts at two addresses get two entries sharing
    // one interned string.
    py::object& name = (*names)[getter];
    // If interning fails, the entry stays null and the next call tries again.
    if (!name) name = steal(PyUnicode_InternFromString(getter));
    return steal(PyObject_CallMethodNoArgs(opts().ptr(), name.ptr()));
}
bool opt_flag(const char* getter) { return truthy(opt(getter)); }

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle container, const char* item) { return contains(container, py::str(item)); }

py::object concat(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

}  // namespace zx
