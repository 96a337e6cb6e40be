// zorvex.modules_zvx: the dendrite candidate training core.
#include "common/module_init.h"
#include "common/py_utils.h"
#include "modules_zvx/bindings.h"

namespace py = pybind11;

// Fills the Python module in a fixed order: imported modules first, then the shared name lists,
// then the function groups. The imports are stored as module globals, where the other sources find
// names such as torch, nn, math and MZV. They must come first, because the setup itself reads an
// option through GZV and a name list through MZV.
ZX_MODULE(modules_zvx, m) {
    zx::import_globals(m, {{"torch", "torch"},
                           {"nn", "torch.nn"},
                           {"init", "torch.nn.init"},
                           {"F", "torch.nn.functional"},
                           {"math", "math"},
                           {"sys", "sys"},
                           {"np", "numpy"},
                           {"pdb", "pdb"},
                           {"os", "os"},
                           {"time", "time"},
                           {"chain", "itertools", "chain"},
                           {"datetime", "datetime", "datetime"},
                           {"GZV", "zorvane.globals_zorvane"},
                           {"MZV", "zorvane.modules_zorvane"},
                           {"copy", "copy"},
                           {"random", "random"},
                           {"traceback", "traceback"}});

    zx::bind_tensor_and_single_updates(m);
    m.attr("_variant_tensor_values") = py::list();
    m.attr("_variant_single_values") = py::list();
    zx::bind_variant_registration(m);

    py::list skip;
    skip.append("normal_pass_average_d");
    m.attr("NON_LIVE_SKIP_VALUES") = skip;
    // Read once, while the module is being initialized: switching the option on later does not add
    // these names to either list.
    if (zx::truthy(m.attr("GZV").attr("opts").attr("get_doing_thing")())) {
        py::list extra;
        extra.append("normal_pass_max_mean_act");
        extra.append("parent_max_mean_act");
        py::object base = m.attr("MZV").attr("get_DENDRITE_SINGLE_VALUES")();
        // Adding the lists builds a new one, so the list returned by MZV is not changed.
        m.attr("DENDRITE_SINGLE_VALUES") = base + extra;
        py::list skip_extra;
        skip_extra.append("normal_pass_max_mean_act");
        // The skip list is rebuilt here as well and ends up holding both normal_pass names.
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
