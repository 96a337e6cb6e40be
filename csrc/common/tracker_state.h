// The base package's global tracker and its mode letter, looked up through the
// module global GZV at each use.
#pragma once
#include <pybind11/pybind11.h>

#include "common/py_utils.h"

namespace zx {

inline py::object tracker() { return global("GZV").attr("zvn_tracker"); }

// GZV.zvn_tracker.member_vars["mode"]: "n" or "p".
inline py::object tracker_mode() { return get_item(tracker().attr("member_vars"), "mode"); }

}  // namespace zx
