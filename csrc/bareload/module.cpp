// zorvex.bareload: the threaded inference module and the refresh walk.
#include "bareload/refresh.h"
#include "bareload/threaded_module.h"
#include "common/module_init.h"
#include "common/signature.h"

namespace py = pybind11;

ZX_MODULE(bareload, m) {
    // Nothing here uses Thread or loaded_full_print; callers rely on both
    // module globals as they stand.
    zx::import_globals(m, {{"GZV", "zorvane.globals_zorvane"},
                           {"torch", "torch"},
                           {"nn", "torch.nn"},
                           {"Thread", "threading", "Thread"}});

    m.attr("doing_threading") = py::bool_(false);
    m.attr("loaded_full_print") = py::bool_(false);
    py::object cls = zx::bareload::make_threaded_class(m, m.attr("nn").attr("Module"));
    m.attr("ZVNModulePyThread") = cls;
    m.attr("ModuleType") = cls;
    zx::star_names("ZVNModulePyThread.process_and_forward", "args2", "kwargs2");
    zx::bareload::bind_refresh(m);
}
