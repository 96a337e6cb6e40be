// Binding entry points of the concerns of zorvex.integrations.yolo.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

void bind_tables(py::module_& m);                // tables.cpp
void bind_plateau_scheduler_class(py::module_& m);  // plateau.cpp
void bind_plateau_functions(py::module_& m);     // plateau.cpp
void bind_module_selection(py::module_& m);      // selection.cpp
void bind_configuration(py::module_& m);         // settings.cpp
void bind_model_preparation(py::module_& m);     // preparation.cpp
// The trainer side of a run: the optimizer and EMA handed to the tracker, the
// EMA weight swap around scoring, and the trainer callbacks.
void bind_optimizer(py::module_& m);             // optimizer.cpp
void bind_ema_swap(py::module_& m);              // ema_swap.cpp
void bind_callbacks(py::module_& m);             // callbacks.cpp

}  // namespace zx
