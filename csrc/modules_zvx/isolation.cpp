#include "modules_zvx/bindings.h"

namespace zx {

void bind_isolation(py::module_&) {}

}  // namespace zx
