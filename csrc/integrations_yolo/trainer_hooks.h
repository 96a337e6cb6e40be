// The trainer side of a detection run: the optimizer and EMA handed to the
// tracker, the EMA weight swap around scoring, and the trainer callbacks.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

void bind_optimizer(py::module_& m);  // optimizer.cpp
void bind_ema_swap(py::module_& m);   // ema_swap.cpp
void bind_callbacks(py::module_& m);  // callbacks.cpp

// All of the above, in their binding order.
inline void bind_trainer_hooks(py::module_& m) {
    bind_optimizer(m);
    bind_ema_swap(m);
    bind_callbacks(m);
}

}  // namespace zx
