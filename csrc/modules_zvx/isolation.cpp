// Detached copies of nested inputs, the zero-gradient pass-through and the
// entry point that isolates a call's arguments.
#include "modules_zvx/isolation.h"

#include <c10/core/DeviceGuard.h>
#include <torch/csrc/autograd/custom_function.h>

#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "common/unpack.h"
#include "modules_zvx/bindings.h"

namespace zx {

namespace {

// Walks nested lists, tuples and dictionaries, swaps each tensor for a detached copy when killing
// is requested, and reports a device found on the way. Each nested level goes back through
// call_killer_recursive, which looks the function up by its global name, so a replacement
// installed there applies at all depths. Lists and dictionaries are changed in place while tuples
// are rebuilt, so callers that must keep their containers pass copies. preprocess_zx applies the
// walk to a whole call's arguments and drops the devices.
const char* const kKillerDoc = R"(
    If killing is true go through in_vals and kill all of the tensor gradients
    If killing is false, this function is still required to return the correct device
    )";
const char* const kGradKillerDoc = R"(
    Kills the gradient for the input tensor but keeps forward
    )";
const char* const kPreprocessDoc = R"(
    Applies killer to args and kwargs
    )";

// Multiplying by zero, rather than returning no gradient, gives the input a zero tensor of the
// right shape, so backward still runs through the graph before it.
struct Killer : public torch::autograd::Function<Killer> {
    static at::Tensor forward(torch::autograd::AutogradContext*, at::Tensor inp) { return inp; }
    static torch::autograd::variable_list backward(torch::autograd::AutogradContext*,
                                                   torch::autograd::variable_list grad_out) {
        return {grad_out[0] * 0};
    }
};

py::object tensor_copy(py::handle in_vals, py::handle killing) {
    at::Tensor t = tensor(in_vals);
    // torch.cuda.device_of: the tensor's CUDA device is current while it is handled.
    c10::OptionalDeviceGuard guard;
    if (t.is_cuda()) guard.reset_device(t.device());
    // Without killing the very same object is returned, so its history stays and nothing is
    // copied.
    if (!truthy(killing)) return py::reinterpret_borrow<py::object>(in_vals);
    py::object killed = call_global(
        "grad_killer", [&] { return wrap(grad_killer(t)); }, in_vals);
    // detach cuts the history and clone gives the copy its own storage, so in-place work on it
    // leaves the caller's tensor alone.
    return wrap(tensor(killed).detach().clone());
}

}  // namespace

std::pair<py::object, py::object> killer_recursive(py::handle in_vals, py::handle killing) {
    // A self-containing structure ends in RecursionError, as in Python.
    RecursiveCall guard(" in killer_recursive");
    PyObject* obj = in_vals.ptr();
    py::object device = py::none();
    // The container checks are exact. A subclass such as a namedtuple or OrderedDict falls through
    // to the final return: it comes back as it is, its contents are not visited and it reports no
    // device.
    if (PyList_CheckExact(obj)) {
        Py_ssize_t n = PyList_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto [value, dev] = call_killer_recursive(get_item(in_vals, i), killing);
            set_item(in_vals, py::int_(i), value);
            // The last tensor decides. For [cpu tensor, 3, cuda:0 tensor] the result is cuda:0,
            // and the 3 reports None, which does not erase the earlier device.
            if (!dev.is_none()) device = dev;
        }
        return {py::reinterpret_borrow<py::object>(in_vals), device};
    }
    if (PyTuple_CheckExact(obj)) {
        Py_ssize_t n = PyTuple_GET_SIZE(obj);
        if (n == 0) return {py::reinterpret_borrow<py::object>(in_vals), device};
        py::tuple out(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto [value, dev] = call_killer_recursive(PyTuple_GET_ITEM(obj, i), killing);
            out[i] = value;
            if (!dev.is_none()) device = dev;
        }
        return {out, device};
    }
    if (PyDict_CheckExact(obj)) {
        // Iterated as Python does, so a change of the key set raises RuntimeError.
        py::object it = steal(PyObject_GetIter(obj));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object key = py::reinterpret_steal<py::object>(raw);
            auto [value, dev] = call_killer_recursive(get_item(in_vals, key), killing);
            // Storing under an existing key leaves the dictionary's size unchanged, so the running
            // iterator stays valid.
            set_item(in_vals, key, value);
            if (!dev.is_none()) device = dev;
        }
        // PyIter_Next returns null both at the end and on an error; only the error indicator tells
        // them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        return {py::reinterpret_borrow<py::object>(in_vals), device};
    }
    if (is_tensor(in_vals)) {
        py::object result = tensor_copy(in_vals, killing);
        // The device is read from the input whether or not killing is on, which lets callers use
        // the walk just to find it.
        return {result, device_object(tensor(in_vals).device())};
    }
    return {py::reinterpret_borrow<py::object>(in_vals), device};
}

// A replacement receives the same two arguments and must return a pair of value and device.
std::pair<py::object, py::object> call_killer_recursive(py::handle in_vals, py::handle killing) {
    py::object fn = global("killer_recursive");
    if (is_original("killer_recursive", fn)) return killer_recursive(in_vals, killing);
    auto items = unpack(fn(in_vals, killing), 2);
    return {items[0], items[1]};
}

at::Tensor grad_killer(const at::Tensor& inp) { return Killer::apply(inp); }

namespace {

// Positional arguments come back as a tuple and keyword arguments as a dictionary, ready to be
// spread into the next call.
py::tuple preprocess_zx(py::args args, py::kwargs kwargs) {
    // A fresh dictionary: a mapping the caller unpacked into the call stays as it was.
    py::object kw = steal(PyDict_Copy(kwargs.ptr()));
    py::object args2 = call_killer_recursive(args, opt("get_dendrite_graph_mode")).first;
    py::object kwargs2 = call_killer_recursive(kw, opt("get_dendrite_graph_mode")).first;
    return py::make_tuple(args2, kwargs2);
}

}  // namespace

void bind_isolation(py::module_& m) {
    def(m, "killer_recursive",
        [](py::handle in_vals, py::handle killing) {
            // The C++ pair is turned into a Python tuple, the same shape that
            // call_killer_recursive unpacks from a replacement.
            auto [value, device] = killer_recursive(in_vals, killing);
            return py::make_tuple(value, device);
        },
        kKillerDoc, py::arg("in_vals"), py::arg("killing"));
    def(m, "grad_killer", [](py::handle inp) { return wrap(grad_killer(tensor(inp))); },
        kGradKillerDoc, py::arg("inp"));
    def(m, "preprocess_zx", &preprocess_zx, kPreprocessDoc);
}

}  // namespace zx
