// Every call into a private part of CPython or pybind11 goes through this file,
// so that a new interpreter or pybind11 release has one place to check.
// Checked on CPython 3.11 and 3.12 with pybind11 3.1.0 (as bundled with torch 2.14.1).
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace zx::private_api {
namespace py = pybind11;

// _PyType_Lookup: `name` in the MRO of `type` without descriptors called,
// a borrowed reference or null (no error set).
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// _PyObject_FunctionStr: "name()" or "Qual.name()" as the interpreter's call
// errors name a callable; a new reference, null with an error set.
PyObject* function_str(PyObject* fn);

// pybind11::detail::ensure_internals: pybind11's per-interpreter state, made
// before a module body binds anything (what PYBIND11_MODULE does first).
void ensure_binding_internals();

// The calling convention of a function bound by pybind11 (METH_FASTCALL | METH_KEYWORDS).
using FastCall = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames);

// What pybind11 recorded of one bound function.
struct BoundFunction {
    PyObject* record = nullptr;      // the function's __self__, passed to its C entry
    std::string name;                // the C-level name (__name__)
    std::vector<std::string> names;  // parameters before *args (self first for a method)
    std::vector<py::object> defaults;  // per name: the default, or a null object
    bool has_args = false;
    bool has_kwargs = false;
    // Overloads, positional-only or keyword-only parameters: not a plain
    // Python-like signature.
    bool plain = true;
};

// Reads `fn` if it is a function (or instance method) that pybind11 bound with
// `scope` as its scope; false for any other object.
bool read_bound_function(py::handle fn, py::handle scope, BoundFunction& out);

// Gives the pybind11 function `fn` a new docstring (copied; CPython reads a
// leading "name(signature)\n--\n\n" as __text_signature__ and strips it from
// __doc__) and a new C entry; returns the entry it had.
FastCall replace_entry(py::handle fn, const std::string& doc, FastCall entry);

// The docstring pybind11 stored for `fn` (null when it has none).
const char* stored_doc(py::handle fn);

// The interpreter's recursion count of the current thread, so that work handed
// to another thread counts against the caller's recursion limit: PyThreadState
// fields, `recursion_*` on CPython 3.11 and `py_recursion_*` from 3.12 on.
// Both helpers need the interpreter lock held (sys.setrecursionlimit rewrites
// every thread's counters).

// Levels of recursion this thread's interpreter state counts now.
inline int recursion_depth() {
    PyThreadState* t = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return t->py_recursion_limit - t->py_recursion_remaining;
#else
    return t->recursion_limit - t->recursion_remaining;
#endif
}

// Counts `levels` more levels on this thread while it lives; the next call
// that passes the limit raises RecursionError as usual. Made and destroyed on
// the same thread, with the interpreter lock held.
class CarriedRecursion {
public:
    explicit CarriedRecursion(int levels) : state_(PyThreadState_Get()), levels_(levels) { add(-levels_); }
    ~CarriedRecursion() { add(levels_); }
    CarriedRecursion(const CarriedRecursion&) = delete;
    CarriedRecursion& operator=(const CarriedRecursion&) = delete;

private:
    void add(int remaining) {
#if PY_VERSION_HEX >= 0x030C0000
        state_->py_recursion_remaining += remaining;
#else
        state_->recursion_remaining += remaining;
#endif
    }
    PyThreadState* state_;
    int levels_;
};

}  // namespace zx::private_api
