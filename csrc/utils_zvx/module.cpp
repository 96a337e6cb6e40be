// zorvex.utils_zvx: cleaning, saving, loading and counting networks, gradient diagnostics.
#include "common/module_init.h"
#include "common/py_utils.h"
#include "utils_zvx/bindings.h"

namespace py = pybind11;

ZX_MODULE(utils_zvx, m) {
    zx::bind_module(m);
    zx::register_error_translation();
    py::options options;
    options.disable_function_signatures();

    m.attr("os") = py::module_::import("os");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("torch") = py::module_::import("torch");
    m.attr("nn") = py::module_::import("torch.nn");
    m.attr("np") = py::module_::import("numpy");
    m.attr("GZV") = py::module_::import("zorvane.globals_zorvane");
    m.attr("UZV") = py::module_::import("zorvane.utils_zorvane");
    m.attr("BL") = py::module_::import("zorvex.bareload");
    m.attr("BZV") = py::module_::import("zorvex.blockwise_zvx");
    py::module_ st = py::module_::import("safetensors.torch");
    m.attr("load_file") = st.attr("load_file");
    m.attr("save_file") = st.attr("save_file");
    m.attr("safe_open") = st.attr("safe_open");

    zx::bind_warning_filter(m);
    zx::bind_cleaning(m);
    zx::bind_model_files(m);
    zx::bind_param_count(m);
    zx::bind_grad_report(m);
}
