// The process-wide warnings filter list around a load.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

// The filter list's entries as they stand now.
py::list filter_snapshot();
// Puts the filter list back to `saved` (same entries, same order) when it
// differs; the list object itself is kept.
void restore_filters(py::handle saved);

}  // namespace zx
