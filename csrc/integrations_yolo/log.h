// The integration's log lines, through the module global LOGGER (ultralytics' logger).
#pragma once
#include <pybind11/pybind11.h>

#include "common/py_utils.h"

namespace zx {

inline void log_info(py::handle text) { global("LOGGER").attr("info")(text); }

}  // namespace zx
