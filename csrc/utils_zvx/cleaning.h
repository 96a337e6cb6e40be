// The inference form of a network.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

// BZV.blockwise_network, then UZV.deep_copy_zvn, then BL.refresh_net, each
// result handed to the next; returns the refreshed copy.
py::object clean_steps(py::handle net);

}  // namespace zx
