// Backward capture of the neuron error into every candidate's queue, and the
// queue clean-up at zero_grad.
#include "modules_zvx/capture.h"

#include <string>

#include "common/py_utils.h"
#include "common/tracker_state.h"
#include "common/tensor_utils.h"
#include "common/unpack.h"
#include "modules_zvx/bindings.h"
#include "modules_zvx/shapes.h"

namespace zx {

namespace {

// Queues the neuron error during backward and empties the queues again at zero_grad.
// filter_backward_zx appends the error to each candidate's current_parent_d under the index of the
// error's device and stores that index on the holder. apply_zx_zero later uses the stored index to
// find the error queue and the matching dendrite_outs queue. Backward passes without a zero_grad
// between them therefore let the queues grow, which the optional leak message reports.
const char* const kLeakLine =
    "%s called backward but didn't clear the previous error.\n"
    "This can cause a memory leak.\n"
    "If it is, make sure you are calling optimizer.step() and zero_grad() each iteration.\n"
    "You may need to reduce the total batches in gradient accumulation if this is intentional.\n";

}  // namespace

py::str stacked_line(py::handle holder) {
    py::str outs = len_str(holder.attr("dendrite_outs")[py::int_(0)]);
    py::str errors = len_str(holder.attr("current_parent_d")[py::int_(0)]);
    return format("Dendrite outs and neuron errors are currently stacked (%s/%s) times",
                  py::make_tuple(outs, errors));
}

void filter_backward_zx(py::handle val, py::handle values) {
    {
        // Keeps the tensor work of the capture itself out of the autograd graph.
        at::NoGradGuard no_grad;
        py::object holder0 = values[py::int_(0)];
        // Only the cache that the call may leave on holder 0 matters here.
        unpack(call_get_tuples_and_mult(val, holder0), 3);
        if (eq(tracker_mode(), py::str("p"))) {
            Py_ssize_t count = range_count(opt("get_global_candidates"));
            for (Py_ssize_t i = 0; i < count; ++i) {
                py::object device_index = zx::device_index(tensor(val).device());
                py::object holder = values[py::int_(i)];
                // Must come before the append below: an entry found here is left from an earlier
                // backward, whereas afterwards the queue would never be empty.
                if (opt_flag("get_debugging_memory_leak") &&
                    length(holder.attr("current_parent_d")[device_index]) > 0) {
                    zx::print(format(kLeakLine, holder.attr("layer_name")));
                    zx::print(stacked_line(holder));
                }
                // With learning off, the leak report above can still print, but no error is queued
                // and the device is not recorded.
                if (!opt_flag("get_dendrite_learn_mode")) continue;
                if (opt_flag("get_extra_verbose")) {
                    zx::print(format("%s appending parent d and setting device",
                                 holder.attr("layer_name")));
                }
                // detach drops the graph, which a queued error would otherwise keep in memory, but
                // it shares storage with val. The candidates' queues therefore refer to the same
                // data, and an in-place change would show in all of them.
                holder.attr("current_parent_d")[device_index].attr("append")(
                    wrap(tensor(val).detach()));
                holder.attr("device") = device_index;
            }
        }
    }
    if (opt_flag("get_extra_verbose")) {
        zx::print(format("%s completing backward", values[py::int_(0)].attr("layer_name")));
    }
}

void apply_zx_zero(py::handle self) {
    py::object holder = self.attr("dendrite_values")[py::int_(0)];
    py::object device = attr_or_none(holder, "device");
    // No device recorded means no error has been captured for this holder, so there is nothing to
    // clear.
    if (device.is_none()) return;
    if (opt_flag("get_extra_verbose")) zx::print("clearing out values in zero_grad");
    // A log of what was dropped: one '1' per error and one '2' per output. Two errors and three
    // outputs give "1122", as one output is kept.
    std::string cleared;
    py::object errors = holder.attr("current_parent_d")[device];
    py::object outs = holder.attr("dendrite_outs")[device];
    Py_ssize_t e = length(errors);
    // With no errors queued, or with more errors than outputs, both queues stay as they are.
    if (e > 0) {
        Py_ssize_t o = length(outs);
        if (e == o) {
            cleared.append(e, '1');
            errors.attr("clear")();
            cleared.append(o, '2');
            outs.attr("clear")();
        } else if (e < o) {
            // More outputs than errors means some forward pass had no backward; the errors go,
            // along with all outputs but the last.
            cleared.append(e, '1');
            errors.attr("clear")();
            cleared.append(o - 1, '2');
            // Keep only the newest output, the same tensor object.
            py::object newest = outs[py::int_(-1)];
            outs.attr("clear")();
            outs.attr("append")(newest);
            if (opt_flag("get_verbose")) {
                zx::print(format("%s retaining::dendrite_outs", holder.attr("layer_name")));
            }
        }
    }
    if (opt_flag("get_verbose")) {
        zx::print(format("%s cleared:: %s", py::make_tuple(holder.attr("layer_name"), cleared)));
        // "lenghts" as printed: callers match this line as it stands.
        py::str out_count = len_str(outs);
        py::str error_count = len_str(errors);
        zx::print(format("dendrite_outs and current_parent_d lenghts are now: %s/%s",
                         py::make_tuple(out_count, error_count)));
    }
}

void check_dendrite_outs(py::handle values, py::handle device_index) {
    if (length(values.attr("dendrite_outs")[device_index]) != 0) return;
    py::str first = format("Dendrite does not have output Value for layer %s",
                           values.attr("layer_name"));
    zx::print(first);
    // "loss.backwards()" as printed: callers match this line as it stands.
    zx::print("This can be caused by your model being in eval mode when you call loss.backwards()");
    // Reuses the first printed line, so the exception names the same layer as the console output.
    raise(PyExc_RuntimeError, first.cast<std::string>());
}

void bind_capture(py::module_& m) {
    def(m, "filter_backward_zx", &filter_backward_zx, py::arg("val"), py::arg("values"));
    def(m, "apply_zx_zero", &apply_zx_zero, py::arg("self"));
    def(m, "check_dendrite_outs", &check_dendrite_outs, py::arg("values"), py::arg("device_index"));
}

}  // namespace zx
