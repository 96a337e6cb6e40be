#include "modules_zvx/bindings.h"

namespace zx {

void bind_training_step(py::module_&) {}

}  // namespace zx
