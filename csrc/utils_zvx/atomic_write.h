// Model files written atomically.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace zx {
namespace py = pybind11;

// Calls write(temporary path) for a temporary file in the folder of `path`,
// makes it durable and renames it onto `path`. When anything fails the
// temporary file is removed and the file at `path` is left as it was.
void atomic_write(py::handle path, const std::function<void(py::handle)>& write);

}  // namespace zx
