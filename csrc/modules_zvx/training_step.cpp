// The candidate training step: drains candidate 0's queued (error, output)
// pairs oldest first; per pair the surrogate loss is back-propagated into the
// candidate, then the statistics are updated from detached copies.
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

void call_update_running_averages(const UpdateData& d, py::handle covariance) {
    py::object fn = global("update_running_averages");
    if (is_original("update_running_averages", fn))
        update_running_averages(d.new_neuron_error, d.dendrite_outs, d.loss, d.values, d.math_tuple,
                                d.full_mult, covariance);
    else
        fn(d.new_neuron_error, d.dendrite_outs, d.loss, d.values, d.math_tuple, d.full_mult,
           covariance);
}

PairLoss get_cc_loss(py::handle values) {
    PairLoss pair;
    py::object device_index = values.attr("device");
    at::Tensor parent_d;
    py::object dendrite_outs;
    py::object math_tuple, view_tuple, full_mult;
    // Whether a replaced function has been handed the step's error copy (and
    // may keep it); until then update_data can take that copy itself.
    bool parent_d_shared = false;
    {
        at::NoGradGuard no_grad;
        call_check_dendrite_outs(values, device_index);
        parent_d = tensor(first(values.attr("current_parent_d")[device_index])).detach().clone();
        dendrite_outs = first(values.attr("dendrite_outs")[device_index]);
        py::object tuples_fn = global("get_tuples_and_mult");
        parent_d_shared = !is_original("get_tuples_and_mult", tuples_fn);
        py::object tuples = parent_d_shared ? tuples_fn(wrap(parent_d), values)
                                            : get_tuples_and_mult(wrap(parent_d), values);
        std::vector<py::object> triple = unpack(tuples, 3);
        math_tuple = triple[0];
        view_tuple = triple[1];
        full_mult = triple[2];
    }
    std::vector<int64_t> view = dims(view_tuple);

    at::Tensor loss;
    bool loss_private = false;  // the element-wise loss is held by nobody else
    if (opt_flag("get_running_average_zx")) {
        py::object loss_fn = global("covariance_loss");
        at::Tensor current_cov = tensor_attr(values, "prev_dendrite_candidate_correlation").view(view);
        at::Tensor centre = tensor_attr(values, "parents_average_d_vector").view(view);
        loss = call_covariance_loss(loss_fn, current_cov, parent_d, centre, dendrite_outs);
        loss_private = is_original("covariance_loss", loss_fn);
        parent_d_shared = parent_d_shared || !loss_private;
    } else {
        at::Tensor average_parent_d;
        std::vector<int64_t> math = dims(math_tuple);
        {
            at::NoGradGuard no_grad;
            // parent_d is the step's own copy: its clone would read the same.
            average_parent_d = parent_d.mean(math);
        }
        py::object loss_fn = global("covariance_loss");
        // The covariance centres the error on the same mean of the same copy.
        if (!parent_d_shared) {
            pair.memo.parent_mean = average_parent_d;
            pair.memo.parent_mean_dims = math;
        }
        parent_d_shared = parent_d_shared || !is_original("get_current_covariance",
                                                          global("get_current_covariance"));
        at::Tensor current_cov =
            tensor(call_get_current_covariance(dendrite_outs, wrap(parent_d), math_tuple,
                                               view_tuple, values, &pair.memo))
                .view(view);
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
        pair.update_data = {wrap(parent_d_shared ? parent_d.clone() : parent_d),
                            wrap(tensor(dendrite_outs).detach().clone()),
                            wrap(loss_private ? read_only_copy(loss) : loss.detach().clone()),
                            py::reinterpret_borrow<py::object>(values),
                            math_tuple,
                            full_mult,
                            view_tuple};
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
    try {
        py::gil_scoped_release no_gil;
        t.backward();
    } catch (...) {
        rethrow_as_python();
    }
}

void calculate_and_backwards_dendrite_loss(py::handle values) {
    PairLoss pair;
    py::object fn = global("get_cc_loss");
    if (is_original("get_cc_loss", fn)) {
        pair = get_cc_loss(values);
        backward(pair.loss);
    } else {
        std::vector<py::object> r = unpack(fn(values), 2);
        backward(r[0]);
        pair.update_data = UpdateData::from(r[1]);
    }
    const UpdateData& d = pair.update_data;
    py::object covariance;
    {
        at::NoGradGuard no_grad;
        covariance = call_get_current_covariance(d.dendrite_outs, d.new_neuron_error, d.math_tuple,
                                                 d.view_tuple, d.values, &pair.memo);
    }
    {
        at::NoGradGuard no_grad;
        call_update_running_averages(d, covariance);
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
