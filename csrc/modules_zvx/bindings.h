// Binding entry points of the concerns of zorvex.modules_zvx, in binding order.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

void bind_tensor_and_single_updates(py::module_& m);  // registry.cpp
void bind_variant_registration(py::module_& m);       // registry.cpp
void bind_tracker_array_update(py::module_& m);       // registry.cpp
void bind_shapes(py::module_& m);                     // shapes.cpp
void bind_isolation(py::module_& m);                  // isolation.cpp
void bind_forward(py::module_& m);                    // forward.cpp
void bind_capture(py::module_& m);                    // capture.cpp
void bind_covariance(py::module_& m);                 // covariance.cpp
void bind_running_stats(py::module_& m);              // running_stats.cpp
void bind_training_step(py::module_& m);              // training_step.cpp
void bind_best_score(py::module_& m);                 // best_score.cpp
void bind_roles(py::module_& m);                      // roles.cpp
void bind_mode_switch(py::module_& m);                // mode_switch.cpp

}  // namespace zx
