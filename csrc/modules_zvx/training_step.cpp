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
    call_global(
        "check_dendrite_outs",
        [&] {
            check_dendrite_outs(values, device_index);
            return py::none();
        },
        values, device_index);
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

// Sets the pair on the direct route: the output's gradient stands for the loss.
void direct_pair(PairLoss& pair, const at::Tensor& output, const at::Tensor& error,
                 const at::Tensor& current_cov, const at::Tensor& centre,
                 const at::Tensor& centred_error) {
    pair.direct = true;
    pair.output = output;
    pair.error = error;
    pair.current_cov = current_cov;
    pair.centre = centre;
    pair.output_grad = without_gil([&] { return direct_gradient(centred_error, current_cov); });
}

// Who else may hold the step's tensors, decided as the step goes.
struct Route {
    // The loss may skip its graph (see direct_possible); the error is then
    // read in place.
    bool direct = false;
    // A replaced function has been handed the step's error copy (and may
    // keep it); until then update_data can take that copy itself.
    bool error_shared = false;
    // The element-wise loss is held by nobody else.
    bool loss_private = false;
};

// The oldest pair and the tuples of its shape.
struct PairInputs {
    at::Tensor error;   // in place on the direct route, else the step's own copy
    py::object output;  // the candidate output, as queued
    py::object math_tuple, view_tuple, full_mult;
    std::vector<int64_t> view, math;
};

// Whether only the core's own loss and covariance would read the error.
bool core_reads_error() {
    return is_original("covariance_loss", global("covariance_loss")) &&
           is_original("get_current_covariance", global("get_current_covariance"));
}

// The queue check, the oldest (error, output) pair and get_tuples_and_mult.
PairInputs read_pair(py::handle values, Route& route) {
    PairInputs in;
    py::object device_index = values.attr("device");
    // The loss is built outside no_grad: whether it would record a graph.
    route.direct = route.direct && at::GradMode::is_enabled();
    {
        at::NoGradGuard no_grad;
        call_check_dendrite_outs(values, device_index);
        py::object error = first(values.attr("current_parent_d")[device_index]);
        in.output = first(values.attr("dendrite_outs")[device_index]);
        py::object tuples_fn = global("get_tuples_and_mult");
        route.error_shared = !is_original("get_tuples_and_mult", tuples_fn);
        route.direct = route.direct && !route.error_shared && core_reads_error() &&
                       direct_possible(error, in.output);
        in.error = route.direct ? tensor(error) : tensor(error).detach().clone();
        py::object tuples = route.error_shared ? tuples_fn(wrap(in.error), values)
                                               : get_tuples_and_mult(wrap(in.error), values);
        std::vector<py::object> triple = unpack(tuples, 3);
        in.math_tuple = triple[0];
        in.view_tuple = triple[1];
        in.full_mult = triple[2];
    }
    in.view = dims(in.view_tuple);
    in.math = dims(in.math_tuple);
    return in;
}

// covariance_loss as bound when the caller looked it up, on the step's error.
at::Tensor written_loss(py::handle loss_fn, const PairInputs& in, Route& route,
                        const at::Tensor& current_cov, const at::Tensor& centre) {
    at::Tensor loss = call_covariance_loss(loss_fn, current_cov, in.error, centre, in.output);
    route.loss_private = is_original("covariance_loss", loss_fn);
    route.error_shared = route.error_shared || !route.loss_private;
    return loss;
}

// Running statistics: the error is centred on the running average and the
// sign taken from the previous correlation. Leaves the loss undefined when
// the pair took the direct route.
at::Tensor running_loss(py::handle values, PairLoss& pair, PairInputs& in, Route& route) {
    at::Tensor current_cov =
        tensor_attr(values, "prev_dendrite_candidate_correlation").view(in.view);
    at::Tensor centre = tensor_attr(values, "parents_average_d_vector").view(in.view);
    if (route.direct) {
        at::Tensor output = tensor(in.output);
        if (fits_direct(current_cov, output) && fits_direct(centre, output)) {
            at::Tensor centred = without_gil([&] {
                at::NoGradGuard no_grad;
                return in.error - centre;
            });
            direct_pair(pair, output, in.error, current_cov, centre, centred);
            return {};
        }
        // Running statistics that take part in the graph: the step as written.
        in.error = in.error.detach().clone();
    }
    py::object loss_fn = global("covariance_loss");
    return written_loss(loss_fn, in, route, current_cov, centre);
}

// Batch statistics: the error is centred on its batch mean and the sign
// taken from this batch's covariance. Leaves the loss undefined when the
// pair took the direct route.
at::Tensor batch_loss(py::handle values, PairLoss& pair, PairInputs& in, Route& route) {
    at::Tensor average_error;
    if (!route.direct) {
        at::NoGradGuard no_grad;
        // The error is the step's own copy: its clone would read the same.
        average_error = in.error.mean(in.math);
    }
    // Looked up before the covariance runs, which may rebind it.
    py::object loss_fn = global("covariance_loss");
    route.error_shared = route.error_shared ||
                         !is_original("get_current_covariance", global("get_current_covariance"));
    at::Tensor current_cov =
        tensor(call_get_current_covariance(in.output, wrap(in.error), in.math_tuple,
                                           in.view_tuple, values, &pair.memo))
            .view(in.view);
    if (route.direct) {
        // The covariance centred the error on its batch mean: the memo
        // holds that mean and the centred error.
        at::Tensor output = tensor(in.output);
        const BatchStats& error = pair.memo.error;
        if (error.centred.defined() && fits_direct(current_cov, output)) {
            direct_pair(pair, output, in.error, current_cov, error.mean.view(in.view),
                        error.centred);
            return {};
        }
        // Shapes the memo does not cover: the loss as written, on a copy.
        at::NoGradGuard no_grad;
        in.error = in.error.clone();
        average_error = in.error.mean(in.math);
    }
    at::Tensor loss =
        written_loss(loss_fn, in, route, current_cov, average_error.view(in.view));
    // A replaced loss may have changed the inputs in place.
    if (!route.loss_private) pair.memo.valid = false;
    return loss;
}

// The detached copies the statistics update reads, and the summed loss.
void keep_update_data(PairLoss& pair, const PairInputs& in, const Route& route,
                      const at::Tensor& loss) {
    {
        at::NoGradGuard no_grad;
        // A private tensor needs no clone of its own: nobody else can read or
        // change it. The loss's graph keeps neither of them.
        pair.update_data.new_neuron_error = wrap(route.error_shared ? in.error.clone() : in.error);
        pair.update_data.dendrite_outs = wrap(tensor(in.output).detach().clone());
        pair.update_data.loss =
            wrap(route.loss_private ? read_only_copy(loss) : loss.detach().clone());
    }
    pair.loss = wrap(loss.sum());
}

PairLoss get_cc_loss(py::handle values, bool allow_direct = false) {
    PairLoss pair;
    Route route;
    route.direct = allow_direct;
    PairInputs in = read_pair(values, route);
    pair.update_data.values = py::reinterpret_borrow<py::object>(values);
    pair.update_data.math_tuple = in.math_tuple;
    pair.update_data.full_mult = in.full_mult;
    pair.update_data.view_tuple = in.view_tuple;

    at::Tensor loss = opt_flag("get_running_average_zx") ? running_loss(values, pair, in, route)
                                                         : batch_loss(values, pair, in, route);
    if (!pair.direct) keep_update_data(pair, in, route, loss);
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
        py::int_ errors(length(queue(values, "current_parent_d")));
        py::int_ outputs(length(queue(values, "dendrite_outs")));
        zx::print(format("with %s/%s tensors", py::make_tuple(errors, outputs)));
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
