// Axes to reduce, broadcast view and element count per neuron of a layer
// output, with the per-holder cache used under fixed input sizes.
#include "modules_zvx/shapes.h"

#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "modules_zvx/bindings.h"

namespace zx {

namespace {

// Fetches element 0 of an indexable buffer as a plain Python number through item().
py::object first_item(py::handle buffer) { return buffer[py::int_(0)].attr("item")(); }

}  // namespace

// Sorts every axis of val into one of three cases. For sizes (8, 16, 5, 5) with this_node_index 1
// and no other entry of this_output_dimensions equal to 1, math_tuple is [0, 2, 3], view_tuple [1,
// -1, 1, 1] and full_mult 8 * 5 * 5 = 200.
py::object get_tuples_and_mult(py::handle val, py::handle values) {
    if (opt_flag("get_fixed_input_sizes") && has_attr(values, "full_mult_cache")) {
        // Kept as is once stored: never checked against val or the buffers again.
        if (has_attr(values, "_tuples_py_cache")) return values.attr("_tuples_py_cache");
        // A stored count of zero or less means no cached shape is used: the triple is then
        // computed from val below, and nothing is stored.
        if (gt(first_item(values.attr("full_mult_cache")), py::int_(0))) {
            py::list math_tuple;
            py::int_ zero(0);
            for (py::handle axis : values.attr("math_tuple_cache").attr("tolist")()) {
                // Negative entries are dropped, so a buffer of [0, 2, -1] gives the axes [0, 2].
                if (ge(axis, zero)) math_tuple.append(axis);
            }
            py::object view_tuple = values.attr("view_tuple_cache").attr("tolist")();
            py::object full_mult = first_item(values.attr("full_mult_cache"));
            // The stored tuple and the returned one share the same two lists, so a caller must not
            // change them in place.
            values.attr("_tuples_py_cache") = py::make_tuple(math_tuple, view_tuple, full_mult);
            return py::make_tuple(math_tuple, view_tuple, full_mult);
        }
    }
    at::Tensor t = tensor(val);
    py::list math_tuple;
    py::list view_tuple;
    int64_t full_mult = 1;
    py::int_ one(1);
    for (int64_t i = 0; i < t.dim(); ++i) {
        py::int_ axis(i);
        if (eq(axis, values.attr("this_node_index"))) {
            view_tuple.append(py::int_(-1));
        } else if (eq(values.attr("this_output_dimensions")[axis], one)) {
            // Such an axis keeps its own size in the view and is neither reduced nor counted in
            // full_mult.
            view_tuple.append(py::int_(t.size(i)));
        } else {
            full_mult *= t.size(i);
            math_tuple.append(axis);
            view_tuple.append(py::int_(1));
        }
    }
    return py::make_tuple(math_tuple, view_tuple, py::int_(full_mult));
}

py::object call_get_tuples_and_mult(py::handle val, py::handle values) {
    return call_global(
        "get_tuples_and_mult", [&] { return get_tuples_and_mult(val, values); }, val, values);
}

void bind_shapes(py::module_& m) {
    def(m, "get_tuples_and_mult", &get_tuples_and_mult, py::arg("val"), py::arg("values"));
}

}  // namespace zx
