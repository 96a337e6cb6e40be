// zorvex.utils_zvx: cleaning, saving, loading and counting networks, gradient diagnostics.
#include "common/module_init.h"
#include "utils_zvx/bindings.h"

namespace py = pybind11;

// Fills the Python module in two steps: it imports the modules and functions that the C++ code
// uses, then each bind call adds its own group of functions to m.
ZX_MODULE(utils_zvx, m) {
    // The first string is the key given to global(), as in global("UZV"), so renaming one means
    // changing its lookups too. A third string picks a single attribute of the module.
    zx::import_globals(m, {{"os", "os"},
                           {"warnings", "warnings"},
                           {"torch", "torch"},
                           {"nn", "torch.nn"},
                           {"np", "numpy"},
                           {"GZV", "zorvane.globals_zorvane"},
                           {"UZV", "zorvane.utils_zorvane"},
                           {"BL", "zorvex.bareload"},
                           {"BZV", "zorvex.blockwise_zvx"},
                           {"load_file", "safetensors.torch", "load_file"},
                           {"save_file", "safetensors.torch", "save_file"},
                           {"safe_open", "safetensors.torch", "safe_open"}});

    zx::bind_warning_filter(m);
    zx::bind_cleaning(m);
    zx::bind_model_files(m);
    // zx_count_params looks up clean_net by name when it runs, not while it is being bound here.
    zx::bind_param_count(m);
    zx::bind_grad_report(m);
}
