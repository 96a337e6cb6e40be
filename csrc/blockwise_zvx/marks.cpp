/*
 * Turns fixed texts into marks: id tensors that the layer code registers as buffers, and small
 * doubles that the cascade weight code adds to padding cells.
 */
#include "blockwise_zvx/marks.h"

#include <string_view>

#include "common/py_utils.h"

namespace zx {

namespace {

constexpr std::string_view kLayerText = "zorvex blockwise layer, zorvex authors.";
constexpr std::string_view kSublayerSuffix[] = {"s", "u", "b"};
constexpr int kMarkOffset = 7;
constexpr std::string_view kPaddingText =
    "This padded cascade weight tensor was written by the zorvex blockwise exporter; its "
    "padding cells are never read by it";

static_assert(kLayerText.size() == 39);
static_assert(kPaddingText.size() == 2 * kPaddingMarkCount);

py::object marked(const std::string& text) {
    py::object codes = global("UZV").attr("string_to_tensor")(py::str(text));
    return concat(codes, py::int_(kMarkOffset));
}

}  // namespace

py::object layer_mark() { return marked(std::string(kLayerText)); }

py::object sublayer_mark() {
    // Drops the last five of the 39 characters and appends the three suffix parts, which gives 37
    // characters and a mark distinct from the layer's.
    std::string text(kLayerText.substr(0, kLayerText.size() - 5));
    for (std::string_view part : kSublayerSuffix) text += part;
    return marked(text);
}

std::array<double, kPaddingMarkCount> padding_marks() {
    // Below the rounding step of a marked cell: 128 * 127 + 127 < 10^(7 - places).
    std::array<double, kPaddingMarkCount> marks{};
    for (int m = 0; m < kPaddingMarkCount; ++m) {
        const int high = static_cast<unsigned char>(kPaddingText[2 * m]);
        const int low = static_cast<unsigned char>(kPaddingText[2 * m + 1]);
        // The first pair, 'T' (84) and 'h' (104), gives 84 * 128 + 104 = 10856, stored as
        // 0.0010856.
        marks[m] = (high * 128 + low) * 1e-7;
    }
    return marks;
}

}  // namespace zx
