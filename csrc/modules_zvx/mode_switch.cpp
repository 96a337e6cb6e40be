// Per-module steps around the switches between n mode and p mode, the live
// candidate weight and the reset of the dendrite statistics.
#include <torch/csrc/Device.h>
#include <torch/csrc/Dtype.h>

#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "common/unpack.h"
#include "modules_zvx/bindings.h"

namespace zx {

namespace {

// Prepares neuron and dendrite modules for a change between n mode and p mode by reading and
// writing their Python attributes. The p mode step can register a live weight,
// current_candidate_to_top, which apply_live_candidate_to_output later mixes into the neuron
// output. The custom hooks are looked up by name when a switch runs, so a Python replacement takes
// part. create_extra_tensors has to run before init_candidates, which reads the
// random_zvn_to_candidates flag it sets. reinitialize_for_zx first zeroes the listed statistics
// and then copies the n mode averages into the parent fields.
const char* const kCustomNDoc = R"(
    Function can be overwritten by someone writing a custom module
    Is called after the internal Zorvated set module n
    )";
const char* const kCustomPDoc = R"(
    Function can be overwritten by someone writing a custom module
    Is called after the internal Zorvated set module p
    )";
const char* const kSetModulePDoc = R"(
    Set the module to p mode - this means the dendrites learn and the main module does not
    )";
const char* const kApplyLiveDoc = R"(
    During p mode with learn_dendrites_live, add the candidate output to the neuron output
    via the live learned weight current_candidate_to_top.
    )";
const char* const kCreateExtraDoc = R"(
    for DendriteModules this creates the extra tensors needed for Cascor
    )";
const char* const kReinitDoc = R"(
    When filling from n mode to p mode this function reinitializes the dendrite module variables
    And copies over the accumulated averages so Cascor has access to them
    )";

// Calls the hook `name` as it is bound now; its result is ignored.
void run_hook(const char* name, py::handle neuron_module) {
    // The lambda mirrors the empty hook that bind_mode_switch binds under the same name: it does
    // nothing and returns None.
    call_global(name, [] { return py::none(); }, neuron_module);
}

// The hook is the whole step here: a live weight registered by an earlier p mode switch stays on
// the module.
void set_module_n_zx(py::object neuron_module) { run_hook("custom_set_module_n_zx", neuron_module); }

// The device torch.zeros(..., device=device) would use: None follows torch's
// default device (torch.set_default_device), anything else goes through
// torch.device; a result that is no device is refused.
at::Device new_tensor_device(py::handle device) {
    // An owned reference, because dev may be replaced by the result of a Python call below and
    // must stay alive until its device is read.
    py::object dev = py::reinterpret_borrow<py::object>(device);
    const char* source = "torch.device()";
    if (dev.is_none()) {
        dev = global("torch").attr("get_default_device")();
        source = "torch.get_default_device()";
    } else if (!THPDevice_Check(dev.ptr())) {
        dev = global("torch").attr("device")(dev);
    }
    // Checked after both conversions, because the cast below reads the object's C layout directly
    // and any other type would be read as if it were a device.
    if (!THPDevice_Check(dev.ptr())) {
        raise_format(PyExc_TypeError, "%s returned %s, not torch.device", source,
                     Py_TYPE(dev.ptr())->tp_name);
    }
    return reinterpret_cast<THPDevice*>(dev.ptr())->device;
}

// Device and dtype as torch.zeros would take them (dtype None: the default).
at::TensorOptions new_tensor_options(py::handle device, py::handle dtype) {
    at::TensorOptions options = at::TensorOptions().device(new_tensor_device(device));
    if (!dtype.is_none()) {
        // Guards a layout cast as in new_tensor_device: the string "float32" is refused with a
        // TypeError and not reinterpreted.
        if (!THPDtype_Check(dtype.ptr())) {
            raise_format(PyExc_TypeError, "dtype must be torch.dtype, not %s",
                         Py_TYPE(dtype.ptr())->tp_name);
        }
        options = options.dtype(reinterpret_cast<THPDtype*>(dtype.ptr())->scalar_type);
    }
    return options;
}

// With live learning on, a fresh zero weight is created and registered before the custom hook
// runs, so the hook already finds it on the module. With it off, the hook is the only step.
void set_module_p_zx(py::object neuron_module) {
    if (truthy(neuron_module.attr("module_config").attr("get_learn_dendrites_live")())) {
        py::object out_channels = neuron_module.attr("out_channels");
        py::object device = neuron_module.attr("module_config").attr("get_device")();
        py::object dtype = neuron_module.attr("module_config").attr("get_d_type")();
        // Wrapping out_channels in a one-element tuple lets it pass through the shared size
        // conversion; 64 gives a weight of shape {1, 64}.
        int64_t width = int_list(py::make_tuple(out_channels))[0];
        // Starting from zero means the candidate adds nothing to the neuron output until this
        // weight has been trained.
        at::Tensor zeros = at::zeros({1, width}, new_tensor_options(device, dtype)).detach().clone();
        py::object weight =
            global("nn").attr("Parameter")(wrap(zeros), py::arg("requires_grad") = true);
        // Both attribute names lead to the same weight: the second registration is given what the
        // first attribute reads back. apply_live_candidate_to_output looks for the second name.
        neuron_module.attr("candidate_to_top") = weight;
        neuron_module.attr("register_parameter")("current_candidate_to_top",
                                                 neuron_module.attr("candidate_to_top"));
        // The same tag that set_candidate_parameters gives, so this weight is grouped with the
        // candidate parameters.
        neuron_module.attr("current_candidate_to_top").attr("parameter_type") = "candidate";
    }
    run_hook("custom_set_module_p_zx", neuron_module);
}

// Returns out + candidate * weight as a new tensor. When live learning is off, no weight is
// registered or there are no candidate outputs, the same out object is handed back. Only the first
// candidate output is used.
py::object apply_live_candidate_to_output(py::object neuron_module, py::object out,
                                          py::object candidate_nonlinear_outs) {
    if (!truthy(neuron_module.attr("module_config").attr("get_learn_dendrites_live")()))
        return out;
    py::object live = attr_or_none(neuron_module, "current_candidate_to_top");
    if (live.is_none()) return out;
    if (length(candidate_nonlinear_outs) == 0) return out;

    // Drops the leading axis of the {1, width} weight, leaving one value per channel.
    at::Tensor to_top = tensor(live).select(0, 0);
    at::Tensor candidate = tensor(candidate_nonlinear_outs[py::int_(0)]);
    const int64_t ndim = candidate.dim();
    // Adds a size-one axis for each dimension except this_node_index, so the weight broadcasts
    // along the channel axis. For a candidate of shape {8, 64, 16, 16} and index 1, {64} becomes
    // {1, 64}, then {1, 64, 1}, then {1, 64, 1, 1}. The dimensions must be visited in ascending
    // order, since each insertion counts on the axes already in place. The index has to be
    // non-negative, as -1 would match no dimension here.
    for (int64_t dim = 0; dim < ndim; ++dim) {
        if (eq(py::int_(dim), neuron_module.attr("this_node_index"))) continue;
        to_top = to_top.unsqueeze(dim);
    }
    at::Tensor base = tensor(out);
    const at::Device device = base.device();
    // Detached, so the gradient of the sum reaches the live weight and the neuron output but does
    // not flow back into the candidate.
    at::Tensor detached = candidate.detach();
    return wrap(base + detached.to(device, detached.scalar_type()) *
                           to_top.to(device, to_top.scalar_type()));
}

void load_tagger_values(py::object neuron_module) {
    neuron_module.attr("dendrite_module").attr("load_tagger_values")();
}

// Each call installs new empty containers, dropping whatever the old ones held. The random flag is
// copied from the options here, so a later change of the option reaches this module only through
// another call.
void create_extra_tensors(py::object dendrite_module) {
    dendrite_module.attr("current_recurrent_pass_tensors") = py::list();
    dendrite_module.attr("current_recurrent_pass_candidate_tensors") = py::list();
    dendrite_module.attr("normal_learning_taggers") = py::dict();
    dendrite_module.attr("random_zvn_to_candidates") =
        opt("get_default_random_zvn_to_candidates");
}

// Marks candidate j and, if the flag set by create_extra_tensors is true, redraws its weights in
// place; otherwise the weights are left as they are.
void init_candidates(py::object dendrite_module, py::object j) {
    py::object entry = dendrite_module.attr("dendrites_to_candidates")[j];
    // `.data` gives a new object at each access, so the entry carries the mark too.
    entry.attr("data").attr("zvn_wrapped") = true;
    entry.attr("zvn_wrapped") = true;
    if (!truthy(dendrite_module.attr("random_zvn_to_candidates"))) return;

    // The standard deviation is sqrt(2 / out_channels): 8 channels give 2 / 8 = 0.25 and a
    // deviation of 0.5.
    py::object ratio =
        steal(PyNumber_TrueDivide(py::float_(2.0).ptr(), dendrite_module.attr("out_channels").ptr()));
    const double deviation = global("math").attr("sqrt")(ratio).cast<double>();
    at::Tensor weights = tensor(entry);
    // The in-place draw below would be refused by autograd on a leaf that requires gradients.
    at::NoGradGuard no_grad;
    weights.normal_(0, deviation);
}

// Acts only on the switch to "n"; any other mode returns without touching the module.
void set_zx_mode(py::object dendrite_module, py::object mode) {
    if (!eq(mode, py::str("n"))) return;
    if (opt_flag("get_verbose")) print("so calling all the things to add to layers");
    const Py_ssize_t n = range_count(opt("get_global_candidates"));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object holder = dendrite_module.attr("dendrite_values")[py::int_(i)];
        // select gives a view, so the fill writes through into the holder's own locked tensor.
        tensor_attr(holder, "locked").select(0, 0).fill_(1);
    }
}

// A true zero of the value's kind, so that NaN or inf do not survive a reset.
py::object zero_like(py::handle value) {
    if (is_tensor(value)) return wrap(at::zeros_like(tensor(value)));
    // A Python bool also passes this check, so True is reset to the integer 0.
    if (PyLong_Check(value.ptr())) return py::int_(0);
    if (PyFloat_Check(value.ptr())) return py::float_(0.0);
    // Other types follow their own multiplication by zero; a list, for example, becomes an empty
    // list.
    return steal(PyNumber_Multiply(value.ptr(), py::int_(0).ptr()));
}

// dst.copy_(src.detach().clone()), then dst.requires_grad = False.
void hand_over(py::handle dendrite_module, const char* dst, const char* src) {
    at::Tensor target = tensor_attr(dendrite_module, dst);
    at::Tensor source = tensor_attr(dendrite_module, src);
    // Writes into the existing target tensor, so other references to it see the new values; the
    // source shape must broadcast to the target's.
    target.copy_(source.detach().clone());
    dendrite_module.attr(dst).attr("requires_grad") = false;
}

void reinitialize_for_zx(py::object dendrite_module) {
    py::object names = global("MZV").attr("get_DENDRITE_REINIT_VALUES")();
    for (py::handle name : py::iter(names)) {
        // With live learning off, the names in the skip list keep their values. Otherwise a listed
        // normal_pass_average_d would be zeroed here and the hand-over below would copy zeros.
        if (contains(global("NON_LIVE_SKIP_VALUES"), name) && !opt_flag("get_learn_dendrites_live"))
            continue;
        py::object value = dendrite_module.attr(name);
        // The attribute is bound to a new zero object, so anyone still holding the old tensor
        // keeps its old contents.
        py::object zero = zero_like(value);
        if (PyObject_SetAttr(dendrite_module.ptr(), name.ptr(), zero.ptr()) != 0)
            throw py::error_already_set();
    }
    // The hand-overs have to follow the loop, which could otherwise zero the parent fields just
    // filled.
    if (opt_flag("get_doing_thing"))
        hand_over(dendrite_module, "parent_max_mean_act", "normal_pass_max_mean_act");
    hand_over(dendrite_module, "parents_average_d_vector", "normal_pass_average_d");
}

}  // namespace

// The two custom hooks are bound as empty functions under the names that run_hook looks up, so a
// renamed hook must be changed in both places.
void bind_mode_switch(py::module_& m) {
    def(m, "custom_set_module_n_zx", [](py::object) {}, kCustomNDoc, py::arg("neuron_module"));
    def(m, "set_module_n_zx", &set_module_n_zx, py::arg("neuron_module"));
    def(m, "custom_set_module_p_zx", [](py::object) {}, kCustomPDoc, py::arg("neuron_module"));
    def(m, "set_module_p_zx", &set_module_p_zx, kSetModulePDoc, py::arg("neuron_module"));
    def(m, "apply_live_candidate_to_output", &apply_live_candidate_to_output, kApplyLiveDoc,
        py::arg("neuron_module"), py::arg("out"), py::arg("candidate_nonlinear_outs"));
    def(m, "load_tagger_values", &load_tagger_values, py::arg("neuron_module"));
    def(m, "create_extra_tensors", &create_extra_tensors, kCreateExtraDoc,
        py::arg("dendrite_module"));
    def(m, "init_candidates", &init_candidates, py::arg("dendrite_module"), py::arg("j"));
    def(m, "set_zx_mode", &set_zx_mode, py::arg("dendrite_module"), py::arg("mode"));
    def(m, "reinitialize_for_zx", &reinitialize_for_zx, kReinitDoc, py::arg("dendrite_module"));
}

}  // namespace zx
