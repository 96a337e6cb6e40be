#include "modules_zvx/bindings.h"

namespace zx {

void bind_running_stats(py::module_&) {}

}  // namespace zx
