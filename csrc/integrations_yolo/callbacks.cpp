// The three trainer callbacks of a detection run, their helpers, and the
// refusal of runs that a dendrite run cannot follow.
#include <string>
#include <vector>

#include "common/py_utils.h"
#include "common/tracker_state.h"
#include "common/unpack.h"
#include "integrations_yolo/bindings.h"
#include "integrations_yolo/log.h"

namespace zx {

namespace {

// Set on the trainer by the train-epoch-end callback and cleared by the next
// fit-epoch-end one, so that the tracker hears one score per trained epoch
// (the trainer's final validation fires on_fit_epoch_end once more).
const char* const kEpochTrained = "zorvated_epoch_trained";

const char* const kNoValidation =
    "val=False is not supported by a dendrite run: the tracker needs a validation score after "
    "every epoch. Train with val=True.";
const char* const kNoResume =
    "resume is not supported by a dendrite run: ultralytics rebuilds the model from its yaml and "
    "transfers the weights by key, which skips the wrapped layers. Start a new run; a saved "
    "system loads through the trainer argument zvn_load_folder.";
const char* const kNoDendriteCheckpoint =
    "%U holds a model of a dendrite run: ultralytics cannot train on from it (it rebuilds the "
    "model from its yaml and transfers the weights by key, which skips the wrapped layers). Start "
    "from the model's yaml; a saved system loads through the trainer argument zvn_load_folder.";

// sum(values, start) through Python's own sum, whose float sum is compensated
// from 3.12 on: the tracker hears what a Python integration would hand it.
py::object python_sum(py::handle values, py::handle start) { return global("sum")(values, start); }

// A checkpoint path the trainer will load (its `model`, or `pretrained` given
// as a path): a str or os.PathLike naming an existing *.pt file.
py::object checkpoint_path(py::handle value) {
    if (value.is_none() || PyBool_Check(value.ptr())) return py::none();
    py::object os = py::module_::import("os");
    if (!PyUnicode_Check(value.ptr()) && !py::isinstance(value, os.attr("PathLike")))
        return py::none();
    py::str path = os.attr("fspath")(value);
    if (!truthy(path.attr("lower")().attr("endswith")(".pt"))) return py::none();
    if (!truthy(os.attr("path").attr("isfile")(path))) return py::none();
    return path;
}

// Whether the checkpoint at `path` holds a model with neuron modules, read with
// the loader the trainer itself uses.
bool holds_dendrite_model(py::handle path) {
    py::object load = py::module_::import("ultralytics.nn.tasks").attr("torch_safe_load");
    py::object ckpt = unpack(load(path), 2)[0];
    if (!PyDict_Check(ckpt.ptr())) return false;
    py::object model = ckpt.attr("get")("ema");
    if (!truthy(model)) model = ckpt.attr("get")("model");
    if (model.is_none()) return false;
    return truthy(global("UZV").attr("neuron_modules")(model));
}

// Refuses, with one message each, a run without validation, a resumed run, and
// training on from a dendrite run's checkpoint. Arguments the trainer's args
// do not have are not checked.
void check_zorvated_run(py::object trainer) {
    py::object args = trainer.attr("args");
    if (has_attr(args, "val") && !truthy(args.attr("val"))) raise(PyExc_ValueError, kNoValidation);
    if (truthy(attr_or_none(args, "resume")) || truthy(attr_or_none(trainer, "resume")))
        raise(PyExc_ValueError, kNoResume);
    for (const char* name : {"model", "pretrained"}) {
        py::object path = checkpoint_path(attr_or_none(args, name));
        if (!path.is_none() && holds_dendrite_model(path))
            raise_format(PyExc_ValueError, kNoDendriteCheckpoint, path.ptr());
    }
}

void register_zorvated_callbacks(py::object trainer) {
    global("check_zorvated_run")(trainer);
    trainer.attr("add_callback")("on_train_start", global("zorvated_train_start"));
    trainer.attr("add_callback")("on_train_epoch_end", global("zorvated_train_epoch_end"));
    trainer.attr("add_callback")("on_fit_epoch_end", global("zorvated_fit_epoch_end"));
}

void zorvated_train_start(py::object trainer) {
    global("check_zorvated_run")(trainer);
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
    py::list losses;
    for (py::handle value : py::iter(tloss.attr("values")())) losses.append(steal(PyNumber_Float(value.ptr())));
    tracker().attr("add_extra_score_without_graphing")(python_sum(losses, py::float_(0.0)), "train_loss");
}

py::object zvn_validation_score(py::object trainer) {
    if (!opt_flag("get_zorvex") || ne(tracker_mode(), py::str("p"))) return trainer.attr("fitness");
    py::object scores = steal(PySequence_List(tracker().attr("get_current_zx_scores")().attr("values")().ptr()));
    Py_ssize_t count = PyList_GET_SIZE(scores.ptr());
    if (count == 0) return py::float_(0.0);
    py::object total = python_sum(scores, py::int_(0));
    return steal(PyNumber_TrueDivide(total.ptr(), py::int_(count).ptr()));
}

// Every validation metric goes to the tracker as an extra score.
void report_metrics(py::object trainer) {
    for (py::handle item : py::iter(trainer.attr("metrics").attr("items")())) {
        std::vector<py::object> pair = unpack(item, 2);
        tracker().attr("add_extra_score_without_graphing")(pair[1], pair[0]);
    }
}

// The device of the model's first parameter, where a restructured model goes.
py::object model_device(py::object model) {
    py::object parameters = py::iter(model.attr("parameters")());
    PyObject* first = PyIter_Next(parameters.ptr());
    if (first == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_format(PyExc_RuntimeError,
                     "the trainer's model (%s) has no parameters: a dendrite run trains a model "
                     "whose layers were converted by zorvate_detection_model",
                     Py_TYPE(model.ptr())->tp_name);
    }
    return steal(first).attr("device");
}

// The tracker's answer (model, restructured, complete) acted on.
void apply_tracker_answer(py::object trainer, const std::vector<py::object>& answer,
                          py::object live_weights, py::object device) {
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

void zorvated_fit_epoch_end(py::object trainer) {
    // Only the first fit-epoch-end after a trained epoch acts.
    if (!truthy(attr_or_none(trainer, kEpochTrained))) return;
    trainer.attr(kEpochTrained) = py::bool_(false);
    if (trainer.attr("fitness").is_none()) return;

    report_metrics(trainer);
    py::object device = model_device(trainer.attr("model"));
    py::object live_weights = global("swap_in_ema_weights")(trainer);
    py::object score = global("zvn_validation_score")(trainer);
    std::vector<py::object> answer =
        unpack(tracker().attr("add_validation_score")(score, trainer.attr("model")), 3);
    apply_tracker_answer(trainer, answer, live_weights, device);
}

}  // namespace

void bind_callbacks(py::module_& m) {
    def(m, "zvn_validation_score", &zvn_validation_score, py::arg("trainer"));
    def(m, "check_correlation_batches_fit", &check_correlation_batches_fit, py::arg("trainer"));
    def(m, "check_zorvated_run", &check_zorvated_run, py::arg("trainer"));
    def(m, "zorvated_train_start", &zorvated_train_start, py::arg("trainer"));
    def(m, "zorvated_train_epoch_end", &zorvated_train_epoch_end, py::arg("trainer"));
    def(m, "zorvated_fit_epoch_end", &zorvated_fit_epoch_end, py::arg("trainer"));
    def(m, "register_zorvated_callbacks", &register_zorvated_callbacks, py::arg("trainer"));
}

}  // namespace zx
