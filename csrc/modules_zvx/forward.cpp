// Forward pass of every dendrite candidate of one dendrite module in p mode,
// with the cascade inputs from the installed dendrites and the output queues.
#include <ATen/PythonTorchFunctionTLS.h>
#include <torch/csrc/Device.h>
#include <torch/csrc/autograd/python_variable.h>
#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <initializer_list>
#include <string>

#include "common/private_api.h"
#include "common/process_lifetime.h"
#include "common/py_utils.h"
#include "common/tracker_state.h"
#include "common/tensor_utils.h"
#include "common/unpack.h"
#include "modules_zvx/bindings.h"
#include "modules_zvx/capture.h"
#include "modules_zvx/isolation.h"

namespace zx {

namespace {

// Runs each candidate of a dendrite module when both the tracker mode and the module's own mode
// are "p", and returns three dictionaries keyed by candidate index: raw sums, activated outputs
// and detached copies. For each candidate, forward_candidates isolates the inputs, lets an
// optional pre_d rewrite them, calls the candidate, lets post_d reduce the result, adds the
// weighted outputs of the installed dendrites and applies the activation. In training the
// activated output also joins a per-device queue on the module's dendrite_values holder, which
// outlives the call. The device found while isolating the inputs decides where everything else is
// placed.
const char* const kForwardDoc = R"(
    This is the main forward function to process dendrite candidates
    )";

// Lines 4 to 9 of the runaway-queue warning. The slips ("a IndexError",
// "sometime", "In this cases") are printed as they stand: callers match them.
const char* const kRunawayAdvice[] = {
    "If this is coming up before a memory leak that happens anywhere other than the first batch "
    "of an epoch you NEED to debug this.",
    "Check the Memory Leak section of the debugging MD file.",
    "If this is just being printed but there is not a memory leak you can set "
    "GZV.opts.set_debugging_memory_leak(False)",
    "If you don't have any recurrent layers you can also clear this by in a more memory "
    "efficient way by setting GZV.opts.set_no_backward_workaround(True)",
    "If you set GZV.opts.set_no_backward_workaround(True) and it causes a IndexError: list "
    "index out of range error, that means you do have a recurrent layer",
    "If this comes up just once or twice and not every single batch you are likely using\n"
    "a library or method that sometime does forwards and backwards without optimizer.step()\n"
    "In this cases we now handle this properly and you can just set "
    "GZV.opts.set_debugging_memory_leak(False)",
};

using ProcessorLines = std::array<const char*, 3>;
const ProcessorLines kPreLines = {
    "You must check how this is defined and ensure that it is properly",
    "accepting inputs to the ZVNModule and returning what will then be",
    "the input to the dendrite module"};
const ProcessorLines kPostLines = {
    "You must check how this is defined and ensure that it is properly",
    "accepting outputs from the dendrite module and returning the",
    "single tensor to be combined with the neurons output tensor"};

// x.to(device): the object itself when nothing would move, else Python's method.
py::object move_to(py::handle x, py::handle device) {
    // A device without an index, such as plain "cuda", means the current one, so it cannot be
    // compared with a tensor's cuda:0 and goes to Python's method. Plain "cpu" needs no index: a
    // CPU tensor asked to move to "cpu" comes back as the same object, with no extra autograd
    // node.
    if (is_tensor(x) && THPDevice_Check(device.ptr())) {
        const at::Device& d = reinterpret_cast<THPDevice*>(device.ptr())->device;
        if ((d.is_cpu() || d.has_index()) && tensor(x).device() == d) {
            return py::reinterpret_borrow<py::object>(x);
        }
    }
    return x.attr("to")(device);
}

// torch.nn.Module and the interned names that already_on looks up.
struct ModuleProbe {
    py::object base, to_name, apply_name;
};

// Built on first use and kept for the life of the process, so repeated tree walks neither import
// torch.nn again nor create the name strings again.
const ModuleProbe& module_probe() {
    return process_lifetime<ModuleProbe>([] {
        auto interned = [](const char* text) { return steal(PyUnicode_InternFromString(text)); };
        return ModuleProbe{py::module_::import("torch.nn").attr("Module"), interned("to"),
                           interned("_apply")};
    });
}

// Whether module.to(device) would change nothing: Module.to and _apply as
// torch defines them throughout the tree, and every parameter, gradient and
// buffer a plain tensor already on `device`. Module.to then only sets each
// tensor's .data to itself.
bool already_on(py::handle module, const at::Device& device, int depth = 0) {
    const ModuleProbe& probe = module_probe();
    PyObject* to_name = probe.to_name.ptr();
    PyObject* apply_name = probe.apply_name.ptr();
    // Returning false is the cautious answer everywhere in this function, because the caller then
    // runs the ordinary to(). The depth limit relies on that: a module tree nested deeper than 64
    // levels, or one that contains itself, ends here instead of exhausting the stack.
    if (depth > 64) return false;
    PyTypeObject* type = Py_TYPE(module.ptr());
    PyTypeObject* base_type = reinterpret_cast<PyTypeObject*>(probe.base.ptr());
    if (!PyType_IsSubtype(type, base_type)) return false;
    // An override in a subclass resolves to a different object than the one on Module. Such a
    // method may do more than move tensors, so the call must not be skipped.
    for (PyObject* name : {to_name, apply_name}) {
        if (private_api::type_lookup(type, name) != private_api::type_lookup(base_type, name)) return false;
    }
    py::object dict_ref = steal(PyObject_GenericGetDict(module.ptr(), nullptr));
    if (!PyDict_CheckExact(dict_ref.ptr())) return false;
    PyObject* dict = dict_ref.ptr();
    // An instance attribute named to or _apply would shadow the class method, which the type
    // lookup above cannot see.
    if (PyDict_GetItem(dict, to_name) || PyDict_GetItem(dict, apply_name)) return false;
    // None is a legal entry for a registered but empty parameter or buffer. The exact check admits
    // Tensor and Parameter but no other tensor subclass, whose own to() could behave differently.
    auto plain_there = [&](PyObject* t) {
        if (t == Py_None) return true;
        return THPVariable_CheckExact(t) && THPVariable_Unpack(t).device() == device;
    };
    for (const char* table : {"_parameters", "_buffers", "_modules"}) {
        PyObject* entries = PyDict_GetItemString(dict, table);
        if (entries == nullptr || !PyDict_CheckExact(entries)) return false;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(entries, &pos, &key, &value)) {
            // The second character tells the tables apart: 'p' for _parameters, 'b' for _buffers
            // and 'm' for _modules. Submodules recurse, while the other two hold tensors; renaming
            // or adding a table must keep this letter distinct.
            if (table[1] == 'm') {
                if (value != Py_None && !already_on(value, device, depth + 1)) return false;
            } else {
                if (!plain_there(value)) return false;
                if (value != Py_None && table[1] == 'p') {
                    // Module._apply converts a parameter's gradient along with the parameter, so a
                    // gradient left on another device still calls for a real move.
                    const at::Tensor& grad = THPVariable_Unpack(value).grad();
                    if (grad.defined() && grad.device() != device) return false;
                }
            }
        }
    }
    return true;
}

// candidate.to(device), skipped where it would change nothing.
py::object module_to(py::handle candidate, py::handle device) {
    // The shortcut holds only while nothing can observe or alter the conversion. An active torch
    // function mode could intercept the tensor calls inside to(), and the two torch.__future__
    // settings make the conversion swap or replace parameters instead of setting .data. With
    // either in force the Python method runs.
    if (THPDevice_Check(device.ptr()) && !at::impl::torch_function_mode_enabled()) {
        const at::Device& d = reinterpret_cast<THPDevice*>(device.ptr())->device;
        py::module_ future = py::module_::import("torch.__future__");
        if ((d.is_cpu() || d.has_index()) &&
            !truthy(future.attr("get_swap_module_params_on_conversion")()) &&
            !truthy(future.attr("get_overwrite_module_params_on_conversion")()) &&
            already_on(candidate, d))
            return py::reinterpret_borrow<py::object>(candidate);
    }
    return candidate.attr("to")(device);
}

// Two tensors are multiplied directly in ATen; any other pair goes through Python's number
// protocol, so operand types with their own operators keep working.
py::object multiply(py::handle a, py::handle b) {
    if (is_tensor(a) && is_tensor(b)) return wrap(tensor(a) * tensor(b));
    return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}

py::object add(py::handle a, py::handle b) {
    if (is_tensor(a) && is_tensor(b)) return wrap(tensor(a) + tensor(b));
    return concat(a, b);
}

// Reading the result with item() makes the host wait for the device, so both scans are reached
// only behind debugging or verbose options.
bool has_nan(py::handle t) { return at::isnan(tensor(t)).any().item<bool>(); }
bool has_inf(py::handle t) { return at::isinf(tensor(t)).any().item<bool>(); }

// A candidate processor that raised: traceback, the four lines, exit status 1.
[[noreturn]] void processor_failure(py::error_already_set& e, py::handle dendrite_module,
                                    const char* head, const ProcessorLines& rest) {
    // The traceback comes first, then the explanation. The head already ends in a space, so for a
    // module named "fc1" the line reads "Your post_d processor for fc1 caused this error".
    print_exception(e);
    py::str name(dendrite_module.attr("name"));
    zx::print(format("%s%s caused this error", py::make_tuple(head, name)));
    for (const char* line : rest) zx::print(line);
    system_exit(py::int_(1));
}

// Only prints; control returns to queue_output, which goes on to append the new output.
void warn_runaway_queue(py::handle dendrite_module) {
    zx::print(format("%s is in backwards graph multiple times.", dendrite_module.attr("name")));
    zx::print("This will cause a memory leak unless it is a recurrent layer.");
    // Always holder 0 and device list 0.
    py::object holder0 = dendrite_module.attr("dendrite_values")[py::int_(0)];
    zx::print(stacked_line(holder0));
    for (const char* line : kRunawayAdvice) zx::print(line);
}

// Computes candidate_outs plus the sum over k of weights[i][k, :] * outs[k], where k runs over the
// installed dendrites. With none installed the input comes back untouched, not even moved to the
// device. The sum is built out of place, so the tensor passed in is not modified and autograd can
// reach the weights.
py::object add_dendrite_inputs(py::object dendrite_module, py::object i, py::object candidate_outs,
                               py::object outs, py::object view_tuple, py::object device) {
    Py_ssize_t count = range_count(dendrite_module.attr("num_dendrites"));
    py::list flat;
    flat.append(py::int_(1));
    for (Py_ssize_t k = 0; k < count; ++k) {
        py::int_ in_index(k);
        py::object w = dendrite_module.attr("dendrites_to_candidates")[i][py::make_tuple(
            in_index, py::slice(py::none(), py::none(), py::none()))];
        py::object term;
        // A view of [1] means the weight row already lines up with the last axis of the output.
        // Otherwise the row is reshaped to broadcast: with [1, -1, 1, 1], a row of 8 weights
        // becomes 1x8x1x1 and scales the 8 channels of an Nx8xHxW output.
        if (eq(view_tuple, flat)) {
            term = multiply(move_to(w, device), outs[in_index]);
        } else {
            py::object viewed = wrap(tensor(w).view(int_list(view_tuple)));
            term = multiply(move_to(viewed, device), outs[in_index]);
        }
        candidate_outs = add(move_to(candidate_outs, device), term);
    }
    return candidate_outs;
}

py::object call_add_dendrite_inputs(py::handle dendrite_module, py::handle i,
                                    py::handle candidate_outs, py::handle outs,
                                    py::handle view_tuple, py::handle device) {
    // The native function takes owned objects by value, so each borrowed handle gains a reference
    // for the duration of the call.
    auto obj = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    return call_global(
        "add_dendrite_inputs",
        [&] {
            return add_dendrite_inputs(obj(dendrite_module), obj(i), obj(candidate_outs),
                                       obj(outs), obj(view_tuple), obj(device));
        },
        dendrite_module, i, candidate_outs, outs, view_tuple, device);
}

// Compares with an empty list, so any value unequal to [] counts as having processors, and
// candidate_processors[i] must then exist for each candidate that runs.
bool has_processors(py::handle dendrite_module) {
    return ne(dendrite_module.attr("candidate_processors"), py::list());
}

// args2, kwargs2 = candidate_processors[i].pre_d(*args2, **kwargs2), guarded.
void run_pre_d(py::handle dendrite_module, py::handle i, py::object& args2, py::object& kwargs2) {
    // The attribute lookup and the unpacking sit inside the guard too, so a missing pre_d is
    // reported the same way as one that raises. Both arguments are assigned only after the pair
    // has been unpacked, so they are never left half replaced.
    try {
        py::object pre_d = dendrite_module.attr("candidate_processors")[i].attr("pre_d");
        auto pair = unpack(call_spread(pre_d, args2, kwargs2), 2);
        args2 = pair[0];
        kwargs2 = pair[1];
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // without the processor report.
        if (!e.matches(PyExc_Exception)) throw;
        processor_failure(e, dendrite_module, "Your candidate pre_d processor for ", kPreLines);
    }
}

// candidate_outs[i] = candidate_processors[i].post_d(values), guarded.
void run_post_d(py::handle dendrite_module, py::handle i, py::handle values,
                py::dict& candidate_outs) {
    try {
        candidate_outs[i] = dendrite_module.attr("candidate_processors")[i].attr("post_d")(values);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        processor_failure(e, dendrite_module, "Your post_d processor for ", kPostLines);
    }
}

// The key of a device's queue. A torch.device takes the shared rule; anything
// else is read as before (`type`, then `index`), so its errors stay the same.
py::object queue_index(py::handle device) {
    if (THPDevice_Check(device.ptr()))
        return device_index(reinterpret_cast<THPDevice*>(device.ptr())->device);
    return eq(device.attr("type"), py::str("cpu")) ? py::int_(0) : device.attr("index");
}

// Training mode: the runaway-queue check, then the append of the activated output.
void queue_output(py::handle dendrite_module, py::handle i, py::handle device, py::handle out) {
    py::object device_index = queue_index(device);
    py::object holder = dendrite_module.attr("dendrite_values")[i];
    // The check looks at the queue before this call appends, so any entry found there is left over
    // from an earlier forward. It runs even when learn mode is off, though nothing is appended
    // then.
    if (opt_flag("get_debugging_memory_leak") &&
        length(holder.attr("dendrite_outs")[device_index]) > 0) {
        if (opt_flag("get_no_backward_workaround")) {
            if (opt_flag("get_verbose")) {
                zx::print(format("%s clearing values in workaround", holder.attr("layer_name")));
            }
            py::object queue = holder.attr("dendrite_outs")[device_index];
            // Removes only the newest entry, index -1. A queue holding one leftover is empty
            // before the append below and has one entry after it; a queue of three would still
            // hold two older ones.
            if (PyObject_DelItem(queue.ptr(), py::int_(-1).ptr()) != 0) {
                throw py::error_already_set();
            }
        } else {
            warn_runaway_queue(dendrite_module);
        }
    }
    if (!opt_flag("get_dendrite_learn_mode")) return;
    if (opt_flag("get_extra_verbose")) {
        zx::print(format("%s appending dendrite_outs", holder.attr("layer_name")));
    }
    // The output is queued with its autograd history attached, so the entry keeps its graph and
    // the tensors saved in it alive until it is removed from the queue.
    holder.attr("dendrite_outs")[device_index].attr("append")(out);
    if ((opt_flag("get_extra_verbose") || opt_flag("get_verbose")) && has_nan(out)) {
        zx::print("got candidate out nan");
        raise(PyExc_RuntimeError, "got candidate out nan");
    }
}

// Looks through all results before raising, so the error is raised once per call and names the
// layer, not the candidate. An infinity counts the same as a NaN, and empty dictionaries pass.
void scan_for_nan(py::handle dendrite_module, std::initializer_list<py::dict> results) {
    bool got_nan = false;
    for (const py::dict& result : results) {
        for (auto item : result) {
            if (has_nan(item.second) || has_inf(item.second)) got_nan = true;
        }
    }
    if (!got_nan) return;
    py::str first =
        format("Got a NaN or inf in candidate outputs in layer %s", dendrite_module.attr("name"));
    zx::print(first);
    zx::print(
        "Try using GZV.opts.set_candidate_grad_clipping(1.0) to prevent large candidate gradients");
    raise(PyExc_RuntimeError, first.cast<std::string>());
}

py::tuple forward_candidates(py::object dendrite_module, py::object view_tuple,
                             py::object dendrite_outs, py::args args, py::kwargs kwargs) {
    // A fresh dictionary: a mapping the caller unpacked into the call stays as it was.
    py::object kw = steal(PyDict_Copy(kwargs.ptr()));
    py::dict candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed;
    Py_ssize_t count = range_count(opt("get_global_candidates"));
    for (Py_ssize_t n = 0; n < count; ++n) {
        py::int_ i(n);
        // Both modes are read again for each candidate. A skipped candidate leaves no key behind,
        // so outside p mode the three dictionaries come back empty.
        if (!eq(zx::tracker_mode(), py::str("p")) || !eq(dendrite_module.attr("mode"), py::str("p"))) {
            continue;
        }
        // Isolation is repeated per candidate. The argument tuple is rebuilt each time, but kw is
        // updated in place by killer_recursive and handed back, so the next candidate starts from
        // the copies already stored in it. That is why kw has to be a private dictionary.
        auto [args2, device] = call_killer_recursive(args, opt("get_candidate_graph_mode"));
        auto [kwargs2, device2] = call_killer_recursive(kw, opt("get_candidate_graph_mode"));
        dendrite_outs = call_killer_recursive(dendrite_outs, opt("get_candidate_graph_mode")).first;
        // Positional arguments have priority; the keyword device counts only when they held no
        // tensor. The device of dendrite_outs is ignored, since those tensors are moved to the
        // chosen device when they are added.
        if (device.is_none()) device = device2;

        if (has_processors(dendrite_module)) run_pre_d(dendrite_module, i, args2, kwargs2);
        py::object candidate = module_to(dendrite_module.attr("candidate_module")[i], device);
        py::object candidate_out_values = call_spread(candidate, args2, kwargs2);
        if (has_processors(dendrite_module)) {
            run_post_d(dendrite_module, i, candidate_out_values, candidate_outs);
        } else {
            candidate_outs[i] = candidate_out_values;
        }
        // The cascade term goes in before the activation, so the nonlinearity acts on the whole
        // sum. It must also follow post_d, whose single tensor is what the weighted outputs are
        // added to.
        candidate_outs[i] = call_add_dendrite_inputs(dendrite_module, i, candidate_outs[i],
                                                     dendrite_outs, view_tuple, device);
        py::object activation = opt("get_zvn_forward_function");
        candidate_nonlinear_outs[i] = move_to(activation(candidate_outs[i]), device);

        if (truthy(dendrite_module.attr("training"))) {
            queue_output(dendrite_module, i, device, candidate_nonlinear_outs[i]);
        }
        // The third result has the same values without history and with its own storage, so
        // in-place changes to it cannot reach the activated output or the queue. It is made
        // outside training as well.
        at::Tensor copy = tensor(candidate_nonlinear_outs[i]).detach().clone();
        candidate_non_zeroed[i] = move_to(wrap(copy), device);
    }
    if (opt_flag("get_debugging_backwards_nan")) {
        scan_for_nan(dendrite_module,
                     {candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed});
    }
    return py::make_tuple(candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed);
}

}  // namespace

// The arguments after dendrite_outs are collected as *args and **kwargs for the candidate.
// add_dendrite_inputs must be registered under exactly the name that call_add_dendrite_inputs
// passes to call_global.
void bind_forward(py::module_& m) {
    def(m, "forward_candidates", &forward_candidates, kForwardDoc, py::arg("dendrite_module"),
        py::arg("view_tuple"), py::arg("dendrite_outs"));
    def(m, "add_dendrite_inputs", &add_dendrite_inputs, py::arg("dendrite_module"), py::arg("i"),
        py::arg("candidate_outs"), py::arg("outs"), py::arg("view_tuple"), py::arg("device"));
}

}  // namespace zx
