// zorvex.integrations.yolo: dendrite training inside an ultralytics detection run.
#include "common/module_init.h"
#include "common/py_utils.h"
#include "integrations_yolo/bindings.h"

namespace py = pybind11;

namespace {

const char* const kNeedsUltralytics =
    "This module requires imports from ultralytics. Please install it with: pip install ultralytics";

// `from <module> import <name>`, failing with ImportError as the statement does.
py::object from_import(const char* module, const char* name) {
    py::object mod = py::module_::import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

void import_ultralytics(py::module_& m) {
    try {
        m.attr("LOGGER") = from_import("ultralytics.utils", "LOGGER");
        m.attr("ModelEMA") = from_import("ultralytics.utils.torch_utils", "ModelEMA");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::raise_from(e, PyExc_ImportError, kNeedsUltralytics);
        throw py::error_already_set();
    }
}

}  // namespace

ZX_MODULE(yolo, m) {
    zx::bind_module(m);
    zx::register_error_translation();
    py::options options;
    options.disable_function_signatures();

    m.attr("math") = py::module_::import("math");
    m.attr("torch") = py::module_::import("torch");
    m.attr("inspect") = py::module_::import("inspect");
    m.attr("Any") = py::module_::import("typing").attr("Any");
    m.attr("nn") = py::module_::import("torch.nn");
    m.attr("optim") = py::module_::import("torch.optim");
    m.attr("UZV") = py::module_::import("zorvane.utils_zorvane");
    m.attr("GZV") = py::module_::import("zorvane.globals_zorvane");
    import_ultralytics(m);

    zx::bind_tables(m);
    zx::bind_plateau_scheduler_class(m);
    zx::bind_plateau_functions(m);
    zx::bind_module_selection(m);
    zx::bind_configuration(m);
    zx::bind_model_preparation(m);
    zx::bind_optimizer(m);
    zx::bind_ema_swap(m);
    zx::bind_callbacks(m);
}
