#include "modules_zvx/bindings.h"

namespace zx {

void bind_roles(py::module_&) {}

}  // namespace zx
