// Binding entry points of the concerns of zorvex.utils_zvx, in binding order.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

void bind_warning_filter(py::module_& m);  // warning_filter.cpp
void bind_cleaning(py::module_& m);        // cleaning.cpp
void bind_model_files(py::module_& m);     // model_files.cpp
void bind_param_count(py::module_& m);     // param_count.cpp
void bind_grad_report(py::module_& m);     // grad_report.cpp

}  // namespace zx
