// One neuron module folded into a ZVNLayer, and the removal of the base
// package's wrapped markers.
#include "blockwise_zvx/convert.h"

#include "blockwise_zvx/bindings.h"
#include "common/host_bookkeeping.h"
#include "common/py_utils.h"

namespace zx {

namespace {

// A processor object's pre and post, pointed at two of its own methods.
void point_processor(py::handle processor, const char* pre, const char* post) {
    processor.attr("pre") = processor.attr(pre);
    processor.attr("post") = processor.attr(post);
}

// The per-neuron view shape of the layer output: one entry per axis, -1 at the
// neuron axis, 1 elsewhere. Candidate 0's statistics holder describes the
// output; a final model has dropped its candidates and their holders, and then
// the dendrite module's own view shape gives the axis count and the neuron
// module's node index the neuron axis.
py::list output_view_tuple(py::handle neuron_module, py::handle dendrite_module) {
    py::object holders = dendrite_module.attr("dendrite_values");
    py::object axes_of;
    py::object neuron_axis;
    if (length(holders) > 0) {
        py::object holder = get_item(holders, 0);
        axes_of = holder.attr("this_output_dimensions");
        neuron_axis = holder.attr("this_node_index");
    } else if (has_attr(dendrite_module, "view_tuple")) {
        axes_of = dendrite_module.attr("view_tuple");
        neuron_axis = neuron_module.attr("this_node_index");
    } else {
        raise_format(PyExc_ValueError,
                     "cannot convert the neuron module %R: its dendrite module has neither a statistics "
                     "holder (dendrite_values is empty) nor a view_tuple to give the layout of its output",
                     attr_or_none(neuron_module, "name").ptr());
    }
    py::list view_tuple;
    const Py_ssize_t axes = length(axes_of);
    for (Py_ssize_t dim = 0; dim < axes; ++dim) {
        const bool is_neuron_axis = eq(py::int_(dim), neuron_axis);
        view_tuple.append(py::int_(is_neuron_axis ? -1 : 1));
    }
    return view_tuple;
}

}  // namespace

void unwrap_params(py::handle model) {
    for (py::handle param : model.attr("parameters")()) {
        py::object names = param.attr("__dir__")();
        if (contains(names, "wrapped") && PyObject_DelAttrString(param.ptr(), "wrapped") != 0)
            throw py::error_already_set();
    }
}

py::object convert_to_zvn_layer_block(py::handle pretrained_dendrite) {
    call_global("unWrap_params", [&] { unwrap_params(pretrained_dendrite); return py::none(); },
                pretrained_dendrite);
    py::list layer_array;
    py::list processor_array;
    py::object dendrite_module = pretrained_dendrite.attr("dendrite_module");
    const Py_ssize_t n = length(dendrite_module.attr("layers"));
    for (Py_ssize_t layer_id = 0; layer_id < n; ++layer_id) {
        layer_array.append(get_item(dendrite_module.attr("layers"), layer_id));
        py::object processors = dendrite_module.attr("processors");
        if (eq(processors, py::list())) {
            processor_array.append(py::none());
            continue;
        }
        py::object p = get_item(processors, layer_id);
        if (!p.is_none()) point_processor(p, "pre_d", "post_d");
        processor_array.append(p);
    }
    layer_array.append(pretrained_dendrite.attr("main_module"));
    py::object q = pretrained_dendrite.attr("processor");
    if (!q.is_none()) point_processor(q, "post_n1", "post_n2");
    processor_array.append(q);

    py::list view_tuple = output_view_tuple(pretrained_dendrite, dendrite_module);

    py::object layer_class = global("ZVNLayer");
    py::object stack = steal(PyObject_CallObject(global("nn").attr("Sequential").ptr(),
                                                 steal(PySequence_Tuple(layer_array.ptr())).ptr()));
    py::object dendrites_to_top = pretrained_dendrite.attr("dendrites_to_top");
    py::object dendrites_to_dendrites = dendrite_module.attr("dendrites_to_dendrites");
    py::object node_index = pretrained_dendrite.attr("this_node_index");
    py::object num_cycles = dendrite_module.attr("num_cycles");
    py::object layer = layer_class(stack, processor_array, dendrites_to_top, dendrites_to_dendrites,
                                   node_index, num_cycles, view_tuple);
    copy_host_bookkeeping(pretrained_dendrite, layer);
    return layer;
}

void bind_convert(py::module_& m) {
    // The capital W is the name callers use; keep it.
    def(m, "unWrap_params", [](py::handle model) { unwrap_params(model); }, py::arg("model"));
    def(m, "convert_to_zvn_layer_block", &convert_to_zvn_layer_block,
        py::arg("pretrained_dendrite"));
}

}  // namespace zx
