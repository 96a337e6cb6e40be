// zorvex.bareload: the threaded inference module and the refresh walk.
#include "bareload/refresh.h"
#include "bareload/threaded_module.h"
#include "common/module_init.h"
#include "common/py_utils.h"

namespace py = pybind11;

ZX_MODULE(bareload, m) {
    zx::bind_module(m);
    zx::register_error_translation();
    py::options options;
    options.disable_function_signatures();

    m.attr("GZV") = py::module_::import("zorvane.globals_zorvane");
    m.attr("torch") = py::module_::import("torch");
    py::module_ nn = py::module_::import("torch.nn");
    m.attr("nn") = nn;
    // Nothing here uses Thread or loaded_full_print; callers rely on both
    // module globals as they stand.
    m.attr("Thread") = py::module_::import("threading").attr("Thread");

    m.attr("doing_threading") = py::bool_(false);
    m.attr("loaded_full_print") = py::bool_(false);
    py::object cls = zx::bareload::make_threaded_class(m, nn.attr("Module"));
    m.attr("ZVNModulePyThread") = cls;
    m.attr("ModuleType") = cls;
    zx::bareload::bind_refresh(m);
}
