// ZVNLayer: the blockwise inference form of one neuron module, an nn.Module
// subclass built at import. Its state lives in the nn.Module registries and
// the instance dictionary, so copies, pickles and state dicts work as usual.
#include <ATen/ATen.h>

#include <vector>

#include "blockwise_zvx/bindings.h"
#include "blockwise_zvx/marks.h"
#include "blockwise_zvx/skip_weights.h"
#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "common/unpack.h"

namespace zx {

namespace {

void register_buffer(py::handle module, const char* name, py::handle value) {
    module.attr("register_buffer")(name, value);
}

void init_layer(py::object self, py::object layer_array, py::object processor_array,
                py::object dendrites_to_top, py::object dendrites_to_dendrites,
                py::object node_index, py::object num_cycles, py::object view_tuple) {
    // The base initialiser has to run before any other line here, because nn.Module can register
    // modules, parameters and buffers only once its registries exist.
    global("nn").attr("Module").attr("__init__")(self);
    self.attr("layer_array") = layer_array;
    register_buffer(self, "module_id", layer_mark());
    register_buffer(self, "num_cycles", num_cycles);
    // Kept as a tensor so that it travels in the state dict; forward turns it back into integers
    // with tolist.
    register_buffer(self, "view_tuple", global("torch").attr("tensor")(view_tuple));
    // These are the caller's own layer objects, not copies, so each of them gains a module_id
    // entry in its state dict.
    for (py::handle layer : layer_array) register_buffer(layer, "module_id", sublayer_mark());
    self.attr("processor_array") = processor_array;
    // Both results become part of the module's state, but forward reads only skip_weights. That
    // tensor is a separate copy, so changing a value in original afterwards does not alter the
    // output.
    CascadeWeights weights = stack_cascade_weights(dendrites_to_top, dendrites_to_dendrites);
    self.attr("original") = weights.original;
    self.attr("skip_weights") = weights.skip_weights;
    self.attr("node_index") = node_index;
    self.attr("internal_nonlinearity") = opt("get_zvn_forward_function");
}

// Runs in two passes: first every layer on the block's inputs, then the stages in order, each
// adding its weighted predecessors. With three layers, stage 2 is outs[2] plus a weight times
// finished stage 0 plus a weight times finished stage 1.
py::object forward(py::object self, py::args args, py::kwargs kwargs) {
    py::object layer_array = self.attr("layer_array");
    py::object processor_array = self.attr("processor_array");
    const Py_ssize_t n = length(layer_array);
    std::vector<py::object> outs(n);
    // Every layer starts from the block's own inputs.
    for (Py_ssize_t c = 0; c < n; ++c) {
        py::object processor = get_item(processor_array, c);
        if (processor.is_none()) {
            outs[c] = call_spread(get_item(layer_array, c), args, kwargs);
        } else {
            // A processor's pre must yield exactly two values, the positional and the keyword
            // arguments for its layer.
            auto inputs = unpack(call_spread(processor.attr("pre"), args, kwargs), 2);
            outs[c] = call_spread(get_item(layer_array, c), inputs[0], inputs[1]);
        }
    }
    if (n == 0) {
        raise(PyExc_UnboundLocalError,
              "cannot access local variable 'current_out' where it is not associated with a value");
    }
    at::Tensor skip = tensor(self.attr("skip_weights"));
    const std::vector<int64_t> view = int_list(self.attr("view_tuple").attr("tolist")());
    py::object current;
    for (Py_ssize_t out_index = 0; out_index < n; ++out_index) {
        current = outs[out_index];
        // Out of place: a stage value may be the caller's own input tensor.
        for (Py_ssize_t in_index = 0; n > 1 && in_index < out_index; ++in_index) {
            at::Tensor row = skip.select(0, out_index).select(0, in_index);
            // The view gives the weights the rank of the output so that they broadcast along the
            // neuron axis: 16 weights under [1, -1, 1, 1] become 1x16x1x1 and scale an Nx16xHxW
            // output per channel.
            py::object weight = wrap(row.to(tensor(current).device()).view(view));
            py::object term = steal(PyNumber_Multiply(weight.ptr(), outs[in_index].ptr()));
            current = concat(current, term);
        }
        // The last stage skips the nonlinearity, so a block with a single layer never applies it.
        if (out_index < n - 1) current = self.attr("internal_nonlinearity")(current);
        py::object processor = get_item(processor_array, out_index);
        if (!processor.is_none()) current = processor.attr("post")(current);
        // Later stages must see this value after the nonlinearity and post, not the raw layer
        // output, so it replaces the entry before the next stage starts.
        outs[out_index] = current;
    }
    return current;
}

}  // namespace

void bind_layer(py::module_& m) {
    py::dict ns;
    // Pickle finds a class by module and qualified name, so these two entries must agree with the
    // attribute set on m at the end.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "ZVNLayer";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type("ZVNLayer", py::make_tuple(m.attr("nn").attr("Module")), ns);
    // Not named __init__: pybind11 would take it for a constructor of its own.
    cls.attr("__init__") = py::cpp_function(
        [](py::object self, py::object layer_array, py::object processor_array,
           py::object dendrites_to_top, py::object dendrites_to_dendrites, py::object node_index,
           py::object num_cycles, py::object view_tuple) {
            init_layer(self, layer_array, processor_array, dendrites_to_top, dendrites_to_dendrites,
                       node_index, num_cycles, view_tuple);
        },
        py::is_method(cls), py::name("init"), py::arg("layer_array"),
        py::arg("processor_array"), py::arg("dendrites_to_top"), py::arg("dendrites_to_dendrites"),
        py::arg("node_index"), py::arg("num_cycles"), py::arg("view_tuple"));
    // is_method makes instance lookup bind self, which a plain built-in function stored on a class
    // would not do.
    cls.attr("forward") = py::cpp_function(
        &forward, py::is_method(cls), py::name("forward"));
    m.attr("ZVNLayer") = cls;
}

}  // namespace zx
