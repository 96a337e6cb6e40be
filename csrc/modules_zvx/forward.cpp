#include "modules_zvx/bindings.h"

namespace zx {

void bind_forward(py::module_&) {}

}  // namespace zx
