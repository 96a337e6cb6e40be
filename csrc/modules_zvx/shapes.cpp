#include "modules_zvx/bindings.h"

namespace zx {

void bind_shapes(py::module_&) {}

}  // namespace zx
