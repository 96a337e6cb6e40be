// zorvex.blockwise_zvx: the blockwise inference layer and the conversion walk.
#include "blockwise_zvx/bindings.h"
#include "common/module_init.h"

namespace py = pybind11;

ZX_MODULE(blockwise_zvx, m) {
    // The imports must come first: bind_layer reads nn from the module while it creates its class,
    // and would fail if that name were not yet set.
    zx::import_globals(m, {{"GZV", "zorvane.globals_zorvane"},
                           {"ZV", "zorvane.modules_zorvane"},
                           {"UZV", "zorvane.utils_zorvane"},
                           {"torch", "torch"},
                           {"nn", "torch.nn"},
                           {"np", "numpy"}});

    zx::bind_layer(m);
    zx::bind_convert(m);
    zx::bind_walk(m);
}
