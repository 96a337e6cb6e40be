// The cascade weights of a blockwise layer: the source list and the padded
// three-dimensional parameter stored from it.
#pragma once
#include <pybind11/pybind11.h>

namespace zx {
namespace py = pybind11;

struct CascadeWeights {
    py::object original;      // nn.ParameterList of the source rows (the caller's tensors)
    py::object skip_weights;  // nn.Parameter, row r holding the weights into layer r
};

// The source list is the dendrite-to-dendrite rows followed by the last top
// entry, held in a new list so that the caller's list stays as it is; empty
// when there is no top entry. Padding cells are drawn from NumPy's global
// generator and the first of them carry the padding marks.
CascadeWeights stack_cascade_weights(py::handle dendrites_to_top,
                                     py::handle dendrites_to_dendrites);

}  // namespace zx
