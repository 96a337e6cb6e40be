#include "modules_zvx/bindings.h"

namespace zx {

void bind_best_score(py::module_&) {}

}  // namespace zx
