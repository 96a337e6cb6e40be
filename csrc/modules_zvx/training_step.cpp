// The candidate training step: drains candidate 0's queued (error, output)
// pairs oldest first; per pair the surrogate loss is back-propagated into the
// candidate, then the statistics are updated from detached copies.
#include <ATen/SavedTensorHooks.h>
#include <torch/csrc/autograd/anomaly_mode.h>

#include "common/interop.h"
#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "common/unpack.h"
#include "modules_zvx/bindings.h"
#include "modules_zvx/capture.h"
#include "modules_zvx/covariance.h"
#include "modules_zvx/running_stats.h"
#include "modules_zvx/shapes.h"

namespace zx {

namespace {

// The 7-tuple handed from the loss to the statistics update.
struct UpdateData {
    py::object new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult, view_tuple;

    py::tuple as_tuple() const {
        return py::make_tuple(new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult,
                              view_tuple);
    }
    static UpdateData from(py::handle data) {
        std::vector<py::object> d = unpack(data, 7);
        return {d[0], d[1], d[2], d[3], d[4], d[5], d[6]};
    }
};

struct PairLoss {
    py::object loss;  // the scalar that is back-propagated
    UpdateData update_data;
    // The batch-mode covariance of the pair, computed from the same values
    // that update_data holds; only while the core's own functions run.
    CovarianceMemo memo;

    // Direct route: output.backward(output_grad) stands for loss.backward(),
    // and update_data is made only when something outside the core needs it.
    bool direct = false;
    at::Tensor output, output_grad, error;
    at::Tensor current_cov, centre;  // viewed, as the loss takes them
    bool made = false;

    const UpdateData& data() {
        if (direct && !made) {
            at::NoGradGuard no_grad;
            at::Tensor e = error.clone();
            at::Tensor o = output.detach().clone();
            update_data.new_neuron_error = wrap(e);
            update_data.dendrite_outs = wrap(o);
            update_data.loss = wrap(covariance_loss(current_cov, e, centre, o));
            made = true;
        }
        return update_data;
    }
};

py::object first(py::handle queue) { return queue[py::int_(0)]; }

py::object queue(py::handle values, const char* name) {
    return values.attr(name)[values.attr("device")];
}

void call_check_dendrite_outs(py::handle values, py::handle device_index) {
    py::object fn = global("check_dendrite_outs");
    if (is_original("check_dendrite_outs", fn))
        check_dendrite_outs(values, device_index);
    else
        fn(values, device_index);
}

py::object call_get_current_covariance(py::handle dendrite_outs, py::handle new_neuron_error,
                                       py::handle math_tuple, py::handle view_tuple,
                                       py::handle values, CovarianceMemo* memo = nullptr) {
    py::object fn = global("get_current_covariance");
    if (is_original("get_current_covariance", fn))
        return wrap(get_current_covariance(tensor(dendrite_outs), tensor(new_neuron_error),
                                           dims(math_tuple), dims(view_tuple), values, memo));
    return fn(dendrite_outs, new_neuron_error, math_tuple, view_tuple, py::arg("values") = values);
}

at::Tensor call_covariance_loss(py::handle fn, const at::Tensor& current_cov,
                                const at::Tensor& error, const at::Tensor& average_error,
                                py::handle output) {
    if (is_original("covariance_loss", fn))
        return covariance_loss(current_cov, error, average_error, tensor(output));
    return tensor(fn(wrap(current_cov), wrap(error), wrap(average_error), output));
}

void call_update_running_averages(PairLoss& pair, py::handle covariance) {
    py::object fn = global("update_running_averages");
    const UpdateData& d = pair.update_data;
    if (!is_original("update_running_averages", fn)) {
        pair.data();
        fn(d.new_neuron_error, d.dendrite_outs, d.loss, d.values, d.math_tuple, d.full_mult,
           covariance);
    } else if (pair.direct) {
        // The batch sums were taken from the same tensors before the backward.
        BatchReductions given;
        given.error_sum = pair.memo.error.sum;
        given.output_mean = pair.memo.output_mean;
        PairTensors t;
        given.tensors = [&]() -> const PairTensors& {
            pair.data();
            t = {d.new_neuron_error, d.dendrite_outs, d.loss};
            return t;
        };
        given.error_object = [&] { return wrap(pair.error); };
        update_running_averages(given, d.values, d.math_tuple, d.full_mult, covariance);
    } else {
        update_running_averages(d.new_neuron_error, d.dendrite_outs, d.loss, d.values, d.math_tuple,
                                d.full_mult, covariance);
    }
}

// Whether the pair's loss may skip its graph: the candidate output alone
// requires grad, the loss has the output's shape and type, and nothing would
// see the loss's own graph (anomaly mode, saved-tensor hooks, forward mode).
bool direct_possible(py::handle error, py::handle output) {
    if (!plain_tensor(output) || !is_tensor(error)) return false;
    at::Tensor o = tensor(output);
    at::Tensor e = tensor(error);
    return o.requires_grad() &&
           !torch::autograd::AnomalyMode::is_enabled() &&
           !at::SavedTensorDefaultHooks::get_hooks().has_value() &&
           !o._fw_grad(/*level=*/0).defined() && o.layout() == at::kStrided &&
           e.layout() == at::kStrided && o.sizes() == e.sizes() &&
           o.scalar_type() == e.scalar_type() && at::isFloatingType(o.scalar_type()) &&
           o.device() == e.device();
}

// A per-neuron tensor viewed for the loss fits the output position by
// position, in its type, and takes no gradient.
bool fits_direct(const at::Tensor& viewed, const at::Tensor& output) {
    if (viewed.requires_grad() || viewed.scalar_type() != output.scalar_type() ||
        viewed.device() != output.device() || viewed.dim() > output.dim())
        return false;
    const int64_t offset = output.dim() - viewed.dim();
    for (int64_t i = 0; i < viewed.dim(); ++i) {
        int64_t v = viewed.size(i);
        if (v != 1 && v != output.size(offset + i)) return false;
    }
    return true;
}

// -sign(cov) * (error - centre): the gradient that backward of the summed
// loss sends into the output, bit for bit (its chain multiplies by 1 and
// by the sign and negates, all exact).
at::Tensor direct_gradient(const at::Tensor& centred_error, const at::Tensor& current_cov) {
    at::NoGradGuard no_grad;
    return centred_error * current_cov.sign().neg();
}

PairLoss& direct_pair(PairLoss& pair, const at::Tensor& output, const at::Tensor& error,
                      const at::Tensor& current_cov, const at::Tensor& centre,
                      const at::Tensor& centred_error) {
    pair.direct = true;
    pair.output = output;
    pair.error = error;
    pair.current_cov = current_cov;
    pair.centre = centre;
    pair.output_grad = without_gil([&] { return direct_gradient(centred_error, current_cov); });
    return pair;
}

PairLoss get_cc_loss(py::handle values, bool allow_direct = false) {
    PairLoss pair;
    py::object device_index = values.attr("device");
    at::Tensor parent_d;
    py::object dendrite_outs;
    py::object math_tuple, view_tuple, full_mult;
    // Whether a replaced function has been handed the step's error copy (and
    // may keep it); until then update_data can take that copy itself.
    bool parent_d_shared = false;
    // The loss is built outside no_grad: whether it would record a graph.
    bool direct = allow_direct && at::GradMode::is_enabled();
    {
        at::NoGradGuard no_grad;
        call_check_dendrite_outs(values, device_index);
        py::object error = first(values.attr("current_parent_d")[device_index]);
        dendrite_outs = first(values.attr("dendrite_outs")[device_index]);
        py::object tuples_fn = global("get_tuples_and_mult");
        parent_d_shared = !is_original("get_tuples_and_mult", tuples_fn);
        // Only the core's own functions read the error: it is read in place.
        direct = direct && !parent_d_shared &&
                 is_original("covariance_loss", global("covariance_loss")) &&
                 is_original("get_current_covariance", global("get_current_covariance")) &&
                 direct_possible(error, dendrite_outs);
        parent_d = direct ? tensor(error) : tensor(error).detach().clone();
        py::object tuples = parent_d_shared ? tuples_fn(wrap(parent_d), values)
                                            : get_tuples_and_mult(wrap(parent_d), values);
        std::vector<py::object> triple = unpack(tuples, 3);
        math_tuple = triple[0];
        view_tuple = triple[1];
        full_mult = triple[2];
    }
    std::vector<int64_t> view = dims(view_tuple);
    std::vector<int64_t> math = dims(math_tuple);
    pair.update_data.values = py::reinterpret_borrow<py::object>(values);
    pair.update_data.math_tuple = math_tuple;
    pair.update_data.full_mult = full_mult;
    pair.update_data.view_tuple = view_tuple;

    const bool running = opt_flag("get_running_average_zx");
    at::Tensor loss;
    bool loss_private = false;  // the element-wise loss is held by nobody else
    if (running) {
        at::Tensor current_cov = tensor_attr(values, "prev_dendrite_candidate_correlation").view(view);
        at::Tensor centre = tensor_attr(values, "parents_average_d_vector").view(view);
        if (direct) {
            at::Tensor output = tensor(dendrite_outs);
            if (fits_direct(current_cov, output) && fits_direct(centre, output)) {
                at::Tensor centred = without_gil([&] {
                    at::NoGradGuard no_grad;
                    return parent_d - centre;
                });
                return direct_pair(pair, output, parent_d, current_cov, centre, centred);
            }
            // Running statistics that take part in the graph: the step as written.
            parent_d = parent_d.detach().clone();
        }
        py::object loss_fn = global("covariance_loss");
        loss = call_covariance_loss(loss_fn, current_cov, parent_d, centre, dendrite_outs);
        loss_private = is_original("covariance_loss", loss_fn);
        parent_d_shared = parent_d_shared || !loss_private;
    } else {
        at::Tensor average_parent_d;
        if (!direct) {
            at::NoGradGuard no_grad;
            // parent_d is the step's own copy: its clone would read the same.
            average_parent_d = parent_d.mean(math);
        }
        py::object loss_fn = global("covariance_loss");
        parent_d_shared = parent_d_shared || !is_original("get_current_covariance",
                                                          global("get_current_covariance"));
        at::Tensor current_cov =
            tensor(call_get_current_covariance(dendrite_outs, wrap(parent_d), math_tuple,
                                               view_tuple, values, &pair.memo))
                .view(view);
        if (direct) {
            // The covariance centred the error on its batch mean: the memo
            // holds that mean and the centred error.
            at::Tensor output = tensor(dendrite_outs);
            const BatchStats& error = pair.memo.error;
            if (error.centred.defined() && fits_direct(current_cov, output))
                return direct_pair(pair, output, parent_d, current_cov, error.mean.view(view),
                                   error.centred);
            // Shapes the memo does not cover: the loss as written, on a copy.
            at::NoGradGuard no_grad;
            parent_d = parent_d.clone();
            average_parent_d = parent_d.mean(math);
        }
        loss = call_covariance_loss(loss_fn, current_cov, parent_d, average_parent_d.view(view),
                                    dendrite_outs);
        loss_private = is_original("covariance_loss", loss_fn);
        parent_d_shared = parent_d_shared || !loss_private;
        // A replaced loss may have changed the inputs in place.
        if (!loss_private) pair.memo.valid = false;
    }

    {
        at::NoGradGuard no_grad;
        // A private tensor needs no clone of its own: nobody else can read or
        // change it. The loss's graph keeps neither of them.
        pair.update_data.new_neuron_error = wrap(parent_d_shared ? parent_d.clone() : parent_d);
        pair.update_data.dendrite_outs = wrap(tensor(dendrite_outs).detach().clone());
        pair.update_data.loss = wrap(loss_private ? read_only_copy(loss) : loss.detach().clone());
    }
    pair.loss = wrap(loss.sum());
    return pair;
}

// loss.backward(), with the GIL released while the engine runs.
void backward(py::handle loss) {
    if (!plain_tensor(loss)) {
        loss.attr("backward")();
        return;
    }
    at::Tensor t = tensor(loss);
    without_gil([&] { t.backward(); });
}

void calculate_and_backwards_dendrite_loss(py::handle values) {
    PairLoss pair;
    py::object fn = global("get_cc_loss");
    if (is_original("get_cc_loss", fn)) {
        pair = get_cc_loss(values, /*allow_direct=*/true);
        if (pair.direct)
            without_gil([&] { pair.output.backward(pair.output_grad); });
        else
            backward(pair.loss);
    } else {
        std::vector<py::object> r = unpack(fn(values), 2);
        backward(r[0]);
        pair.update_data = UpdateData::from(r[1]);
    }
    py::object covariance;
    {
        at::NoGradGuard no_grad;
        py::object cov_fn = global("get_current_covariance");
        if (pair.direct && is_original("get_current_covariance", cov_fn)) {
            // The error is read in place, as the step's own copy would be.
            const UpdateData& d = pair.update_data;
            covariance = wrap(get_current_covariance(pair.output, pair.error, dims(d.math_tuple),
                                                     dims(d.view_tuple), d.values, &pair.memo));
        } else {
            const UpdateData& d = pair.data();
            covariance = call_get_current_covariance(d.dendrite_outs, d.new_neuron_error,
                                                     d.math_tuple, d.view_tuple, d.values,
                                                     &pair.memo);
        }
    }
    {
        at::NoGradGuard no_grad;
        call_update_running_averages(pair, covariance);
    }
}

void delete_first(py::handle list) {
    if (PyObject_DelItem(list.ptr(), py::int_(0).ptr()) != 0) throw py::error_already_set();
}

void apply_zx_grads(py::handle self) {
    py::object values = self.attr("dendrite_values")[py::int_(0)];
    if (attr_or_none(values, "device").is_none()) {
        zx::print(format("skipping zx batch for %s", values.attr("layer_name")));
        return;
    }
    if (opt_flag("get_extra_verbose")) {
        zx::print(format("calling apply zx grads for %s", values.attr("layer_name")));
        zx::print(py::str("with ") + py::str(py::int_(length(queue(values, "current_parent_d")))) +
                  py::str("/") + py::str(py::int_(length(queue(values, "dendrite_outs")))) +
                  py::str(" tensors"));
    }

    // Chosen once: a reassignment takes effect at the next call.
    py::object hook = global("dendrite_loss_fn");
    py::object per_pair = hook.is_none() ? global("calculate_and_backwards_dendrite_loss") : hook;
    bool direct = is_original("calculate_and_backwards_dendrite_loss", per_pair);

    while (truthy(queue(values, "current_parent_d")) && truthy(queue(values, "dendrite_outs"))) {
        if (direct)
            calculate_and_backwards_dendrite_loss(values);
        else
            per_pair(values);
        if (opt_flag("get_extra_verbose")) {
            zx::print(format("%s applied grads and clearing first tensor", values.attr("layer_name")));
            zx::print(format("with %d tensors",
                             py::int_(length(queue(values, "current_parent_d")))));
        }
        delete_first(queue(values, "current_parent_d"));
        delete_first(queue(values, "dendrite_outs"));
    }
}

}  // namespace

void bind_training_step(py::module_& m) {
    def(m, "apply_zx_grads", [](py::object self) { apply_zx_grads(self); }, py::arg("self"));
    def(m, "calculate_and_backwards_dendrite_loss",
        [](py::object values) { calculate_and_backwards_dendrite_loss(values); },
        py::arg("values"));
    def(m, "get_cc_loss",
        [](py::object dendrite_values) {
            PairLoss pair = get_cc_loss(dendrite_values);
            return py::make_tuple(pair.loss, pair.update_data.as_tuple());
        },
        py::arg("dendrite_values"));
}

}  // namespace zx
