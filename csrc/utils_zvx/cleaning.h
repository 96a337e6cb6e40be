// The inference form of a network and the atomic file write of a model.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace zx {
namespace py = pybind11;

// BZV.blockwise_network, then UZV.deep_copy_zvn, then BL.refresh_net, each
// result handed to the next; returns the refreshed copy.
py::object clean_steps(py::handle net);

// Calls write(temporary path) for a temporary file in the folder of `path`,
// makes it durable and renames it onto `path`. When anything fails the
// temporary file is removed and the file at `path` is left as it was.
void atomic_write(py::handle path, const std::function<void(py::handle)>& write);

// a + b with the interpreter's own rules (and TypeError texts).
py::object concat(py::handle a, py::handle b);

}  // namespace zx
