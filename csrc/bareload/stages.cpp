/*
 * Plans how one layer of a block runs, then runs it. plan_stage reads the layer, its processor
 * entry and the inputs with the interpreter held, and copies what a Linear or Conv2d call needs
 * into the Stage. run_native then works from those tensors and plain values alone, which is why it
 * can run without the interpreter. Whatever does not match the plain case stays a Python stage,
 * and run_python sends it to a replaced step method, branch_step or main_step.
 */
#include "bareload/stages.h"

#include <ATen/PythonTorchFunctionTLS.h>
#include <c10/core/impl/TorchDispatchModeTLS.h>
#include <torch/csrc/autograd/python_variable.h>
#include <pybind11/gil_safe_call_once.h>
#include <torch/csrc/jit/frontend/tracer.h>

#include "common/process_lifetime.h"
#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "common/unpack.h"

namespace zx::bareload {

namespace {

// Classes whose forward is one ATen call, and the dictionary of global
// module hooks that the module call consults; looked up once, at first use.
struct StageTypes {
    py::object linear, conv2d, module_globals;
};

const StageTypes& stage_types() {
    return process_lifetime<StageTypes>([] {
        py::module_ nn = py::module_::import("torch.nn");
        py::module_ mod = py::module_::import("torch.nn.modules.module");
        return StageTypes{nn.attr("Linear"), nn.attr("Conv2d"),
                          py::reinterpret_borrow<py::object>(PyModule_GetDict(mod.ptr()))};
    });
}

const char* const kGlobalHooks[] = {"_global_backward_pre_hooks", "_global_backward_hooks",
                                    "_global_forward_hooks", "_global_forward_pre_hooks"};
const char* const kModuleHooks[] = {"_backward_hooks", "_backward_pre_hooks", "_forward_hooks",
                                    "_forward_pre_hooks"};

// Accepts torch.Tensor and Parameter themselves but no other subclass, since a subclass may bring
// its own __torch_function__ that a direct ATen call would bypass.
bool exact_plain(PyObject* o) { return THPVariable_CheckExact(o); }

// A truthy entry of an instance or module dictionary (absent counts as empty).
bool dict_entry_set(PyObject* dict, const char* key) {
    if (dict == nullptr) return false;
    PyObject* v = PyDict_GetItemString(dict, key);
    // An empty hook dictionary is falsy, so a module that has had its hooks removed counts as
    // having none.
    return v != nullptr && truthy(v);
}

// The instance dictionary; a failure to make it raises.
py::object instance_dict(PyObject* o) { return steal(PyObject_GenericGetDict(o, nullptr)); }

bool global_hooks_set() {
    for (const char* name : kGlobalHooks)
        if (dict_entry_set(stage_types().module_globals.ptr(), name)) return true;
    return false;
}

// The module's own attributes that would change what its call or forward does.
bool plain_module(PyObject* layer, bool with_call) {
    // Holds a reference for the whole check, because the lookups below work on the borrowed
    // pointer.
    py::object owner = instance_dict(layer);
    PyObject* dict = owner.ptr();
    for (const char* key : {"forward", "_conv_forward", "_call_impl", "_wrapped_call_impl"})
        if (PyDict_GetItemString(dict, key) != nullptr) return false;
    // Unlike the names above, this one may be present as None, which means that no compiled call
    // is installed.
    PyObject* compiled = PyDict_GetItemString(dict, "_compiled_call_impl");
    if (compiled != nullptr && compiled != Py_None) return false;
    // The main layer's forward is called directly, which passes hooks by. A forward hook on a
    // Linear therefore sends a branch layer to Python but leaves a main layer native.
    if (with_call) {
        for (const char* name : kModuleHooks)
            if (dict_entry_set(dict, name)) return false;
        if (global_hooks_set()) return false;
    }
    return true;
}

// A parameter read as the module reads it; nullopt when it is no plain tensor.
std::optional<at::Tensor> plain_attr(py::handle layer, const char* name, bool allow_none) {
    py::object v = layer.attr(name);
    // An undefined tensor says that the parameter is absent, as with bias=False; nullopt says that
    // the layer cannot run natively.
    if (allow_none && v.is_none()) return at::Tensor();
    if (!exact_plain(v.ptr())) return std::nullopt;
    return THPVariable_Unpack(v.ptr());
}

// A tuple of ints that fit int64; false for anything else (an int too large
// is left to the Python step, which reports it as torch does).
bool int_tuple(py::handle o, std::vector<int64_t>& out) {
    if (!PyTuple_Check(o.ptr())) return false;
    for (py::handle item : o) {
        // The exact check also turns away bool, which is a subclass of int.
        if (!PyLong_CheckExact(item.ptr())) return false;
        int overflow = 0;
        // Overflow is reported through the flag without a Python exception, so returning false
        // leaves no error set.
        long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (overflow != 0) return false;
        out.push_back(v);
    }
    return true;
}

// The Conv2d arguments as plain values; false when one is not.
bool plan_conv_arguments(Stage& s, py::handle layer) {
    py::object mode = layer.attr("padding_mode");
    // at::conv2d pads with zeros itself; the other modes need a separate padding step that the
    // native call does not make.
    if (!PyUnicode_Check(mode.ptr()) || !eq(mode, py::str("zeros"))) return false;
    py::object padding = layer.attr("padding");
    // Text such as "same" is kept for the string overload of at::conv2d, and s.padding then stays
    // empty; a tuple such as (1, 1) fills s.padding instead.
    if (PyUnicode_CheckExact(padding.ptr())) {
        s.padding_text = padding.cast<std::string>();
    } else if (!int_tuple(padding, s.padding)) {
        return false;
    }
    py::object groups = layer.attr("groups");
    if (!PyLong_CheckExact(groups.ptr())) return false;
    int overflow = 0;
    s.groups = PyLong_AsLongLongAndOverflow(groups.ptr(), &overflow);
    if (overflow != 0) return false;
    return int_tuple(layer.attr("stride"), s.stride) && int_tuple(layer.attr("dilation"), s.dilation);
}

bool plan_native(Stage& s, py::handle layer) {
    const StageTypes& types = stage_types();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(layer.ptr()));
    // Compared by identity, so a subclass, which may have its own forward, goes to Python.
    const bool linear = type == types.linear.ptr();
    if (!linear && type != types.conv2d.ptr()) return false;
    if (!plain_module(layer.ptr(), !s.main)) return false;
    auto weight = plain_attr(layer, "weight", false);
    auto bias = plain_attr(layer, "bias", true);
    if (!weight || !bias) return false;
    s.weight = *weight;
    // Without a bias, s.bias stays nullopt, the form in which the ATen calls take a missing bias.
    if (bias->defined()) s.bias = *bias;
    if (linear) {
        s.kind = Stage::Kind::Linear;
        return true;
    }
    if (!plan_conv_arguments(s, layer)) return false;
    s.kind = Stage::Kind::Conv2d;
    return true;
}

}  // namespace

bool torch_tracing() { return torch::jit::tracer::isTracing(); }

bool python_mode_active() {
    return c10::impl::TorchDispatchModeTLS::stack_len() != 0 || at::impl::torch_function_mode_enabled();
}

// These states belong to the current thread, so ask on the thread that received the forward,
// before any work is handed to a worker.
bool native_allowed() { return !torch_tracing() && !python_mode_active(); }

Stage plan_stage(py::handle self, py::handle layer, py::handle processors, Py_ssize_t index,
                 bool main, py::handle args, py::handle kwargs, bool allow_native) {
    Stage s;
    s.index = index;
    s.main = main;
    s.self = py::reinterpret_borrow<py::object>(self);
    s.layer = py::reinterpret_borrow<py::object>(layer);
    // The native form covers one positional input; a call such as layer(input=x) stays in Python.
    if (!allow_native || PyTuple_GET_SIZE(args.ptr()) != 1 || PyDict_Size(kwargs.ptr()) != 0)
        return s;
    PyObject* x = PyTuple_GET_ITEM(args.ptr(), 0);
    if (!exact_plain(x)) return s;
    // A processor entry that cannot be read is left to the Python step, which
    // raises at the point the layer runs.
    py::int_ key(main ? Py_ssize_t(-1) : index);
    PyObject* proc = PyObject_GetItem(processors.ptr(), key.ptr());
    if (proc == nullptr) {
        PyErr_Clear();
        return s;
    }
    bool none = proc == Py_None;
    Py_DECREF(proc);
    // A processor's pre and post are Python calls around the layer, so an entry other than None
    // rules out the native form.
    if (!none) return s;
    // Planned on a copy because plan_native may fill in the weight or stride before it gives up;
    // the untouched s is then returned as the Python stage.
    Stage native = s;
    if (!plan_native(native, layer)) return s;
    native.input = THPVariable_Unpack(x);
    // run_native does not read the layer, so its reference is dropped. The stage still holds self,
    // so it must be destroyed with the interpreter held.
    native.layer = py::object();
    return native;
}

at::Tensor run_native(const Stage& s) {
    if (s.kind == Stage::Kind::Linear) return at::linear(s.input, s.weight, s.bias);
    if (s.padding_text)
        return at::conv2d(s.input, s.weight, s.bias, s.stride, *s.padding_text, s.dilation, s.groups);
    return at::conv2d(s.input, s.weight, s.bias, s.stride, s.padding, s.dilation, s.groups);
}

// Runs pre, the layer and post in turn. pre must return a pair of positional and keyword arguments
// that replaces the originals: ([y], {}) makes the layer run as layer(y).
py::object branch_step(py::handle processors, py::handle layer, Py_ssize_t index,
                       py::handle args, py::handle kwargs) {
    py::object a = py::reinterpret_borrow<py::object>(args);
    py::object k = py::reinterpret_borrow<py::object>(kwargs);
    py::object processor = get_item(processors, index);
    if (!processor.is_none()) {
        py::object result = call_spread(processor.attr("pre"), a, k);
        std::vector<py::object> parts = unpack(result, 2);
        // pre may return any iterable for the positional part, but the call needs a tuple.
        a = steal(PySequence_Tuple(parts[0].ptr()));
        k = parts[1];
    }
    py::object out = call_spread(layer, a, k);
    // Read again, since the layer's own code may have changed the entry; post comes from whatever
    // is there now.
    processor = get_item(processors, index);
    if (!processor.is_none()) out = processor.attr("post")(out);
    return out;
}

py::object main_step(py::handle processors, py::handle layer, py::handle args,
                     py::handle kwargs) {
    py::object out = call_spread(layer.attr("forward"), args, kwargs);
    // The last entry belongs to the main layer. Its pre receives the layer's output, not its
    // inputs; its post is applied later, in combine, once the other layers' outputs have been
    // added.
    py::object processor = get_item(processors, -1);
    if (!processor.is_none()) out = processor.attr("pre")(out);
    return out;
}

py::object run_python(const Stage& s, py::handle args, py::handle kwargs) {
    if (s.kind == Stage::Kind::Method) {
        // A branch method takes its index first: stage 1 with input x is called as method(1,
        // slots, x), the main one as method(slots, x).
        py::tuple a = s.main ? py::tuple(py::make_tuple(s.slots))
                             : py::tuple(py::make_tuple(py::int_(s.index), s.slots));
        call_spread(s.method, a + py::reinterpret_borrow<py::tuple>(args), kwargs);
        // The method leaves its result in slots, where forward picks it up afterwards, so its
        // return value is ignored.
        return py::none();
    }
    // Fetched when the stage runs, not when it was planned, so a processor_array replaced in
    // between is the one used.
    py::object processors = s.self.attr("processor_array");
    if (s.main) return main_step(processors, s.layer, args, kwargs);
    return branch_step(processors, s.layer, s.index, args, kwargs);
}

}  // namespace zx::bareload
