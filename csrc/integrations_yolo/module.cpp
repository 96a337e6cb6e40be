// zorvex.integrations.yolo: dendrite training inside an ultralytics detection run.
#include "common/module_init.h"
#include "common/py_utils.h"
#include "integrations_yolo/trainer_hooks.h"

namespace py = pybind11;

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
    m.attr("LOGGER") = py::module_::import("ultralytics.utils").attr("LOGGER");
    m.attr("ModelEMA") = py::module_::import("ultralytics.utils.torch_utils").attr("ModelEMA");

    // Plateau schedule settings (stand-in until the schedule's own module lands).
    m.def("plateau_scheduler_args", [](py::object args) {
        py::dict d;
        d["mode"] = "max";
        d["factor"] = args.attr("plateau_factor");
        d["patience"] = args.attr("plateau_patience");
        d["threshold"] = args.attr("plateau_threshold");
        d["threshold_mode"] = "rel";
        d["min_lr"] = args.attr("lr0") * args.attr("lrf");
        d["cooldown"] = 0;
        return d;
    }, py::arg("args"));

    zx::bind_trainer_hooks(m);
}
