// Origin marks of a blockwise layer: a buffer on the layer and on each of its
// sub-layers, and values mixed into the padding of its cascade weights.
#pragma once
#include <pybind11/pybind11.h>

#include <array>

namespace zx {
namespace py = pybind11;

// UZV.string_to_tensor(text) plus the fixed offset, for the layer itself and
// for one of its sub-layers.
py::object layer_mark();
py::object sublayer_mark();

constexpr int kPaddingMarkCount = 59;
// Decimal places to which a padding cell is rounded before its mark is added.
constexpr int kPaddingMarkPlaces = 2;
// The padding mark values, two character codes packed into each.
std::array<double, kPaddingMarkCount> padding_marks();

}  // namespace zx
