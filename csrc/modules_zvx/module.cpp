// zorvex.modules_zvx: the dendrite candidate training core.
#include "common/module_init.h"
#include "common/py_utils.h"
#include "modules_zvx/bindings.h"

namespace py = pybind11;

ZX_MODULE(modules_zvx, m) {
    zx::bind_module(m);
    zx::register_error_translation();
    py::options options;
    options.disable_function_signatures();

    py::module_ torch = py::module_::import("torch");
    m.attr("torch") = torch;
    m.attr("nn") = py::module_::import("torch.nn");
    m.attr("init") = py::module_::import("torch.nn.init");
    m.attr("F") = py::module_::import("torch.nn.functional");
    m.attr("math") = py::module_::import("math");
    m.attr("sys") = py::module_::import("sys");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pdb") = py::module_::import("pdb");
    m.attr("os") = py::module_::import("os");
    m.attr("time") = py::module_::import("time");
    m.attr("chain") = py::module_::import("itertools").attr("chain");
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("GZV") = py::module_::import("zorvane.globals_zorvane");
    m.attr("MZV") = py::module_::import("zorvane.modules_zorvane");
    m.attr("copy") = py::module_::import("copy");
    m.attr("random") = py::module_::import("random");
    m.attr("traceback") = py::module_::import("traceback");

    zx::bind_tensor_and_single_updates(m);
    m.attr("_variant_tensor_values") = py::list();
    m.attr("_variant_single_values") = py::list();
    zx::bind_variant_registration(m);

    py::list skip;
    skip.append("normal_pass_average_d");
    m.attr("NON_LIVE_SKIP_VALUES") = skip;
    if (zx::truthy(m.attr("GZV").attr("opts").attr("get_doing_thing")())) {
        py::list extra;
        extra.append("normal_pass_max_mean_act");
        extra.append("parent_max_mean_act");
        py::object base = m.attr("MZV").attr("get_DENDRITE_SINGLE_VALUES")();
        m.attr("DENDRITE_SINGLE_VALUES") = base + extra;
        py::list skip_extra;
        skip_extra.append("normal_pass_max_mean_act");
        m.attr("NON_LIVE_SKIP_VALUES") = py::object(m.attr("NON_LIVE_SKIP_VALUES")) + skip_extra;
    }

    zx::bind_tracker_array_update(m);
    zx::bind_shapes(m);
    zx::bind_isolation(m);
    zx::bind_forward(m);
    zx::bind_capture(m);
    zx::bind_covariance(m);
    zx::bind_running_stats(m);
    zx::bind_training_step(m);
    zx::bind_best_score(m);
    zx::bind_roles(m);
    zx::bind_mode_switch(m);
    m.attr("dendrite_loss_fn") = py::none();
}
