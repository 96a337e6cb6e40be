/*
 * Packs cascade weight rows of uneven length into one dense parameter. The source list is gathered
 * first, then each tensor is read into plain doubles, which fixes the common width and the
 * statistics for padding. Real values are copied into an n by n by width grid, and entries a row
 * lacks are drawn from a normal distribution with the same mean and deviation. The grid is finally
 * copied into a new tensor, detached from the source's gradients.
 */
#include "blockwise_zvx/skip_weights.h"

#include <ATen/ATen.h>

#include <cmath>
#include <vector>

#include "blockwise_zvx/marks.h"
#include "common/py_utils.h"
#include "common/tensor_utils.h"

namespace zx {

namespace {

using Entry = std::vector<double>;
using Row = std::vector<Entry>;

[[noreturn]] void zero_dim_len() { raise(PyExc_TypeError, "len() of a 0-d tensor"); }

// S[i][j][k] as plain numbers, entry by entry.
Row read_row(const at::Tensor& weights) {
    at::Tensor t = weights.detach();
    if (t.dim() == 0) zero_dim_len();
    Row row(t.size(0));
    // An empty first axis returns before the rank check, so an empty 1-d tensor counts as a row
    // without entries while a non-empty one raises.
    if (row.empty()) return row;
    if (t.dim() == 1) zero_dim_len();
    if (t.dim() == 2) {
        at::Tensor values = t.to(at::kCPU, at::kDouble).contiguous();
        const double* data = values.const_data_ptr<double>();
        const int64_t width = values.size(1);
        for (size_t j = 0; j < row.size(); ++j) row[j].assign(data + j * width, data + (j + 1) * width);
        return row;
    }
    // Higher ranks: every element must be a one-element tensor, as item() wants.
    for (size_t j = 0; j < row.size(); ++j) {
        at::Tensor entry = t.select(0, static_cast<int64_t>(j));
        for (int64_t k = 0; k < entry.size(0); ++k) row[j].push_back(entry.select(0, k).item<double>());
    }
    return row;
}

py::object source_list(py::handle dendrites_to_top, py::handle dendrites_to_dendrites) {
    py::object parameter_list = global("nn").attr("ParameterList");
    py::object source;
    if (length(dendrites_to_dendrites) != 0) {
        source = parameter_list(steal(PySequence_List(dendrites_to_dendrites.ptr())));
    } else {
        // Without dendrite-to-dendrite rows, a single zero cell stands in as the first row, so the
        // top entry still lands at index 1.
        py::list rows;
        rows.append(global("torch").attr("zeros")(py::make_tuple(1, 1, 1)));
        source = parameter_list(rows);
    }
    // No top entry discards any rows gathered above; the caller then gets n = 0 and an empty
    // parameter.
    if (length(dendrites_to_top) == 0) return parameter_list();
    source.attr("append")(steal(PySequence_GetItem(dendrites_to_top.ptr(), -1)));
    return source;
}

// Mean and population deviation of every value, through NumPy; 0.0 for both
// when there is none.
std::pair<py::object, py::object> statistics(const std::vector<Row>& rows) {
    py::list values;
    for (const Row& row : rows)
        for (const Entry& entry : row)
            for (double v : entry) values.append(py::float_(v));
    // NumPy's mean of an empty array is nan, which would spread into every padding cell.
    if (PyList_GET_SIZE(values.ptr()) == 0) return {py::float_(0.0), py::float_(0.0)};
    py::object array = global("np").attr("array")(values);
    return {array.attr("mean")(), array.attr("std")()};
}

double draw(py::handle normal, py::handle mean, py::handle deviation) {
    py::object value = normal(mean, deviation);
    double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is both the error value and a possible draw, so only a pending Python error tells them
    // apart.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace

CascadeWeights stack_cascade_weights(py::handle dendrites_to_top,
                                     py::handle dendrites_to_dendrites) {
    py::object source = source_list(dendrites_to_top, dendrites_to_dendrites);
    const int64_t n = length(source);
    std::vector<Row> rows;
    rows.reserve(n);
    int64_t size = 0;
    for (int64_t i = 0; i < n; ++i) {
        rows.push_back(read_row(tensor(steal(PySequence_GetItem(source.ptr(), i)))));
        for (const Entry& entry : rows.back())
            if (static_cast<int64_t>(entry.size()) - 1 > size) size = entry.size() - 1;
    }
    // size held the largest last index so far; adding one makes it a width, which is at least 1
    // even when no entry has values.
    size += 1;
    auto [mean, deviation] = statistics(rows);
    const auto marks = padding_marks();
    const double scale = std::pow(10.0, kPaddingMarkPlaces);

    // Starting from zeros matters for an entry shorter than size, whose tail is left untouched.
    // With a zero placeholder and a 1x4 top row, the grid is 2x2x4 and entry 1 of both rows is
    // padding.
    at::Tensor cells = at::zeros({n, n, size}, at::kDouble);
    auto cell = cells.accessor<double, 3>();
    py::object normal;
    int m = 0;
    for (int64_t i = 0; i < n; ++i) {
        const Row& row = rows[i];
        for (int64_t j = 0; j < n; ++j) {
            if (j < static_cast<int64_t>(row.size())) {
                for (size_t k = 0; k < row[j].size(); ++k) cell[i][j][k] = row[j][k];
                continue;
            }
            // Each draw advances NumPy's global generator, so this loop order decides which cell
            // gets which value under a given seed, and which cells are marked.
            if (!normal) normal = global("np").attr("random").attr("normal");
            for (int64_t k = 0; k < size; ++k) {
                double v = draw(normal, mean, deviation);
                if (m < kPaddingMarkCount) {
                    v = std::nearbyint(v * scale) / scale;
                    // The mark moves the value away from zero: -0.2371 rounds to -0.24, and a mark
                    // of 0.0010856 makes it -0.2410856, which still rounds to -0.24.
                    v += v < 0 ? -marks[m] : marks[m];
                    ++m;
                }
                cell[i][j][k] = v;
            }
        }
    }

    // torch.zeros uses the default dtype, so copy_ converts the doubles to it.
    py::object new_skip = global("torch").attr("zeros")(py::make_tuple(n, n, size));
    at::Tensor stored = tensor(new_skip);
    stored.copy_(cells);
    py::object parameter = global("nn").attr("Parameter");
    py::object skip = parameter(wrap(stored.detach()));
    if (tensor(skip).size(0) > 1) skip = parameter(wrap(tensor(skip).slice(0, 1).contiguous().detach()));
    return {source, skip};
}

}  // namespace zx
