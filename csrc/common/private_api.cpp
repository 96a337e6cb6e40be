/*
 * Reads and alters the records behind functions bound by pybind11, and wraps a few private
 * interpreter calls. function_of unwraps a method, record_of finds its pybind11 record, and
 * method_def reaches the C method definition. read_bound_function copies out what describes a
 * signature; replace_entry then changes the docstring and C entry in place.
 */
#include "common/private_api.h"

#include <cstdlib>
#include <cstring>

namespace zx::private_api {

PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

PyObject* function_str(PyObject* fn) { return _PyObject_FunctionStr(fn); }

void ensure_binding_internals() { py::detail::ensure_internals(); }

namespace {

// The builtin function under an instance method (how pybind11 stores methods).
PyObject* function_of(py::handle fn) {
    PyObject* f = fn.ptr();
    if (f != nullptr && PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    return f;
}

// Null means that the object is not a pybind11 function; both callers rely on this to reject
// others.
py::detail::function_record* record_of(PyObject* f) {
    if (f == nullptr || !PyCFunction_Check(f)) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(f);
    return self == nullptr ? nullptr : py::detail::function_record_ptr_from_PyObject(self);
}

PyMethodDef* method_def(py::handle fn) {
    PyObject* f = function_of(fn);
    if (record_of(f) == nullptr) py::pybind11_fail("not a function bound by pybind11");
    return reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
}

}  // namespace

bool read_bound_function(py::handle fn, py::handle scope, BoundFunction& out) {
    PyObject* f = function_of(fn);
    py::detail::function_record* rec = record_of(f);
    // The scope test leaves out functions that were bound elsewhere and merely placed in this
    // scope.
    if (rec == nullptr || !rec->scope.is(scope)) return false;
    // Borrowed: it stays valid only as long as the function lives.
    out.record = PyCFunction_GET_SELF(f);
    out.name = reinterpret_cast<PyCFunctionObject*>(f)->m_ml->ml_name;
    out.has_args = rec->has_args;
    out.has_kwargs = rec->has_kwargs;
    // nargs counts *args and **kwargs too. For f(a, b, *args, **kwargs) it is 4, giving 2 named,
    // equal to nargs_pos; a keyword-only parameter would make named 3 and the signature not plain.
    const size_t named = rec->nargs - rec->has_args - rec->has_kwargs;
    out.plain = rec->next == nullptr && rec->nargs_pos_only == 0 && rec->nargs_pos == named;
    out.names.clear();
    out.defaults.clear();
    for (size_t i = 0; i < rec->nargs_pos; ++i) {
        const py::detail::argument_record* a = i < rec->args.size() ? &rec->args[i] : nullptr;
        if (a != nullptr && a->name != nullptr) {
            out.names.emplace_back(a->name);
        } else if (i == 0 && rec->is_method) {
            out.names.emplace_back("self");
        } else {
            out.names.push_back("arg" + std::to_string(i));
        }
        // A null object means no default, which keeps it distinct from a default of None.
        out.defaults.push_back(a != nullptr && a->value ? py::reinterpret_borrow<py::object>(a->value)
                                                        : py::object());
    }
    return true;
}

FastCall replace_entry(py::handle fn, const std::string& doc, FastCall entry) {
    PyMethodDef* def = method_def(fn);
    if (def->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) py::pybind11_fail("unexpected calling convention");
    // pybind11 made the old text with strdup and frees the current one with free.
    char* text = static_cast<char*>(std::malloc(doc.size() + 1));
    // The new text is allocated before the old one is freed, so a failed allocation leaves the
    // function unchanged.
    if (text == nullptr) throw std::bad_alloc();
    std::memcpy(text, doc.c_str(), doc.size() + 1);
    std::free(const_cast<char*>(def->ml_doc));
    def->ml_doc = text;
    // CPython reads ml_meth at every call of a METH_FASTCALL | METH_KEYWORDS function.
    auto old = reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(def->ml_meth));
    // From here calls reach the new entry; the old one is returned because the definition no
    // longer holds it.
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
    return old;
}

// The pointer is into the live definition and dangles once replace_entry frees that text.
const char* stored_doc(py::handle fn) { return method_def(fn)->ml_doc; }

}  // namespace zx::private_api
