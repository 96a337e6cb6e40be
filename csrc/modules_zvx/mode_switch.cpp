#include "modules_zvx/bindings.h"

namespace zx {

void bind_mode_switch(py::module_&) {}

}  // namespace zx
