// zorvex.blockwise_zvx: the blockwise inference layer and the conversion walk.
#include "blockwise_zvx/bindings.h"
#include "common/module_init.h"
#include "common/py_utils.h"

namespace py = pybind11;

ZX_MODULE(blockwise_zvx, m) {
    zx::bind_module(m);
    zx::register_error_translation();
    py::options options;
    options.disable_function_signatures();

    m.attr("GZV") = py::module_::import("zorvane.globals_zorvane");
    m.attr("ZV") = py::module_::import("zorvane.modules_zorvane");
    m.attr("UZV") = py::module_::import("zorvane.utils_zorvane");
    m.attr("torch") = py::module_::import("torch");
    m.attr("nn") = py::module_::import("torch.nn");
    m.attr("np") = py::module_::import("numpy");

    zx::bind_layer(m);
    zx::bind_convert(m);
    zx::bind_walk(m);
}
