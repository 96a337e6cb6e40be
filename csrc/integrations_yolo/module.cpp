// zorvex.integrations.yolo: dendrite training inside an ultralytics detection run.
#include "common/module_init.h"
#include "common/py_utils.h"
#include "integrations_yolo/bindings.h"

namespace py = pybind11;

namespace {

const char* const kNeedsUltralytics =
    "This module requires imports from ultralytics. Please install it with: pip install ultralytics";

// Publishes LOGGER and ModelEMA as module globals, which log_info and the optimizer rebuild look
// up later by name.
void import_ultralytics(py::module_& m) {
    try {
        zx::import_globals(m, {{"LOGGER", "ultralytics.utils", "LOGGER"},
                               {"ModelEMA", "ultralytics.utils.torch_utils", "ModelEMA"}});
    } catch (py::error_already_set& e) {
        // ModuleNotFoundError is a subclass of ImportError, so an absent package and a name its
        // module lacks both get the install hint; other errors raised while importing pass through
        // unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        zx::raise_from(e, PyExc_ImportError, kNeedsUltralytics);
    }
}

}  // namespace

ZX_MODULE(yolo, m) {
    // These must be in place before the bind calls: bind_plateau_scheduler_class reads optim from
    // the module, and bind_ema_swap fetches torch's no_grad while binding.
    zx::import_globals(m, {{"math", "math"},
                           {"torch", "torch"},
                           {"inspect", "inspect"},
                           {"Any", "typing", "Any"},
                           {"nn", "torch.nn"},
                           {"optim", "torch.optim"},
                           {"UZV", "zorvane.utils_zorvane"},
                           {"GZV", "zorvane.globals_zorvane"}});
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
