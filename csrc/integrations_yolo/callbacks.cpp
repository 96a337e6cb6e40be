// The three trainer callbacks of a detection run and their two helpers.
#include <string>
#include <vector>

#include "common/py_utils.h"
#include "common/unpack.h"
#include "integrations_yolo/bindings.h"

namespace zx {

namespace {

// Set on the trainer by the train-epoch-end callback and cleared by the next
// fit-epoch-end one, so that the tracker hears one score per trained epoch
// (the trainer's final validation fires on_fit_epoch_end once more).
const char* const kEpochTrained = "zorvated_epoch_trained";

py::object tracker() { return global("GZV").attr("zvn_tracker"); }

void log_info(py::handle text) { global("LOGGER").attr("info")(text); }

void register_zorvated_callbacks(py::object trainer) {
    trainer.attr("add_callback")("on_train_start", global("zorvated_train_start"));
    trainer.attr("add_callback")("on_train_epoch_end", global("zorvated_train_epoch_end"));
    trainer.attr("add_callback")("on_fit_epoch_end", global("zorvated_fit_epoch_end"));
}

void zorvated_train_start(py::object trainer) {
    global("setup_zorvated_optimizer")(trainer);
    global("check_correlation_batches_fit")(trainer);
}

void check_correlation_batches_fit(py::object trainer) {
    if (!opt_flag("get_zorvex")) return;
    Py_ssize_t iters_per_epoch = length(trainer.attr("train_loader"));
    py::object warmup = opt("get_initial_correlation_batches");
    if (ge(warmup, py::int_(iters_per_epoch))) {
        std::string text = "initial_correlation_batches (" + std::string(py::str(warmup)) +
                           ") must be smaller than the " + std::to_string(iters_per_epoch) +
                           " iterations in one training epoch. Lower it, or lower batch.";
        raise(PyExc_ValueError, text);
    }
}

void zorvated_train_epoch_end(py::object trainer) {
    trainer.attr(kEpochTrained) = py::bool_(true);
    py::object tloss = trainer.attr("tloss");
    if (tloss.is_none()) return;
    double total = 0.0;
    for (py::handle value : py::iter(tloss.attr("values")())) {
        py::object number = steal(PyNumber_Float(value.ptr()));
        total += PyFloat_AS_DOUBLE(number.ptr());
    }
    tracker().attr("add_extra_score_without_graphing")(total, "train_loss");
}

py::object zvn_validation_score(py::object trainer) {
    if (!opt_flag("get_zorvex") || ne(py::object(tracker().attr("member_vars")["mode"]), py::str("p")))
        return trainer.attr("fitness");
    py::object scores = steal(PySequence_List(tracker().attr("get_current_zx_scores")().attr("values")().ptr()));
    Py_ssize_t count = PyList_GET_SIZE(scores.ptr());
    if (count == 0) return py::float_(0.0);
    py::object total = py::int_(0);
    for (py::handle score : scores) total = steal(PyNumber_Add(total.ptr(), score.ptr()));
    return steal(PyNumber_TrueDivide(total.ptr(), py::int_(count).ptr()));
}

void zorvated_fit_epoch_end(py::object trainer) {
    // Only the first fit-epoch-end after a trained epoch acts.
    if (!truthy(attr_or_none(trainer, kEpochTrained))) return;
    trainer.attr(kEpochTrained) = py::bool_(false);
    if (trainer.attr("fitness").is_none()) return;

    for (py::handle item : py::iter(trainer.attr("metrics").attr("items")())) {
        std::vector<py::object> pair = unpack(item, 2);
        tracker().attr("add_extra_score_without_graphing")(pair[1], pair[0]);
    }
    py::object parameters = py::iter(trainer.attr("model").attr("parameters")());
    PyObject* first = PyIter_Next(parameters.ptr());
    if (first == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    py::object device = steal(first).attr("device");

    py::object live_weights = global("swap_in_ema_weights")(trainer);
    py::object score = global("zvn_validation_score")(trainer);
    std::vector<py::object> answer =
        unpack(tracker().attr("add_validation_score")(score, trainer.attr("model")), 3);
    if (truthy(answer[2])) {
        log_info(py::str("Zorvane reported training complete, stopping."));
        trainer.attr("stop") = py::bool_(true);
        return;
    }
    if (!truthy(answer[1])) {
        global("restore_live_weights")(trainer, live_weights);
        return;
    }
    trainer.attr("model") = answer[0].attr("to")(device);
    global("rebuild_zorvated_optimizer")(trainer);
}

}  // namespace

void bind_callbacks(py::module_& m) {
    def(m, "zvn_validation_score", &zvn_validation_score, py::arg("trainer"));
    def(m, "check_correlation_batches_fit", &check_correlation_batches_fit, py::arg("trainer"));
    def(m, "zorvated_train_start", &zorvated_train_start, py::arg("trainer"));
    def(m, "zorvated_train_epoch_end", &zorvated_train_epoch_end, py::arg("trainer"));
    def(m, "zorvated_fit_epoch_end", &zorvated_fit_epoch_end, py::arg("trainer"));
    def(m, "register_zorvated_callbacks", &register_zorvated_callbacks, py::arg("trainer"));
}

}  // namespace zx
