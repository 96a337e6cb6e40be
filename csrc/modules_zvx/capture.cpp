#include "modules_zvx/bindings.h"

namespace zx {

void bind_capture(py::module_&) {}

}  // namespace zx
