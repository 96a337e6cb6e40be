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

}  // namespace zx
