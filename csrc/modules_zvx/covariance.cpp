#include "modules_zvx/bindings.h"

namespace zx {

void bind_covariance(py::module_&) {}

}  // namespace zx
