/*
 * Surrounds a module body: the constructor sets up binding before functions are added, and finish
 * signs them once they exist. import_globals fills module globals from imports.
 */
#include "common/module_init.h"

#include "common/py_utils.h"
#include "common/signature.h"

namespace zx {

ModuleBody::ModuleBody(py::module_ m) : module_(m) {
    bind_module(m);
    register_error_translation();
    options_.emplace();
    options_->disable_function_signatures();
}

void ModuleBody::finish() {
    // Ends the options scope, which restores the earlier pybind11 docstring settings.
    options_.reset();
    sign_module(module_);
}

void import_globals(py::module_& m, std::initializer_list<Import> imports) {
    for (const Import& i : imports) {
        py::object value = py::module_::import(i.module);
        if (i.attr != nullptr) {
            PyObject* member = PyObject_GetAttrString(value.ptr(), i.attr);
            if (member == nullptr) {
                // Errors other than AttributeError pass through unchanged.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                raise_format(PyExc_ImportError, "cannot import name '%s' from '%s'", i.attr,
                             i.module);
            }
            value = py::reinterpret_steal<py::object>(member);
        }
        m.attr(i.name) = value;
    }
}

}  // namespace zx
