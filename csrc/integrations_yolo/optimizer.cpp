// The trainer's optimizer handed over to the tracker, which builds it (and its
// plateau schedule) itself; after a restructure also a new EMA.
#include "common/py_utils.h"
#include "common/tracker_state.h"
#include "common/unpack.h"
#include "integrations_yolo/bindings.h"
#include "integrations_yolo/log.h"

namespace zx {

namespace {

py::object number_op(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
    return steal(op(a.ptr(), b.ptr()));
}

// The keyword dictionary from which the optimizer class rebuilds `grouped`:
// copies of its groups, its defaults that the constructor takes, and the
// constructor parameters it keeps as attributes instead (MuSGD's muon, sgd).
py::dict optimizer_kwargs(py::handle grouped, py::handle accepted) {
    py::list groups;
    for (py::handle group : py::iter(grouped.attr("param_groups"))) {
        py::object copy = steal(PyDict_New());
        if (PyDict_Merge(copy.ptr(), group.ptr(), 1) != 0) throw py::error_already_set();
        groups.append(copy);
    }
    py::dict kwargs;
    kwargs["params"] = groups;
    py::object defaults = grouped.attr("defaults");
    for (py::handle key : py::iter(defaults)) {
        if (contains(accepted, key)) kwargs[key] = get_item(defaults, key);
    }
    py::object parameter = global("inspect").attr("Parameter");
    py::object var_positional = parameter.attr("VAR_POSITIONAL");
    py::object var_keyword = parameter.attr("VAR_KEYWORD");
    for (py::handle name : py::iter(accepted)) {
        if (eq(name, py::str("params")) || PyDict_Contains(kwargs.ptr(), name.ptr())) continue;
        py::object kind = get_item(accepted, name).attr("kind");
        if (eq(kind, var_positional) || eq(kind, var_keyword)) continue;
        PyObject* value = PyObject_GetAttr(grouped.ptr(), name.ptr());
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        kwargs[name] = steal(value);
    }
    return kwargs;
}

// weight_decay * batch_size * accumulate / nbs, as the trainer scales it.
py::object scaled_weight_decay(py::handle trainer, py::handle args) {
    return number_op(
        PyNumber_TrueDivide,
        number_op(PyNumber_Multiply,
                  number_op(PyNumber_Multiply, args.attr("weight_decay"), trainer.attr("batch_size")),
                  trainer.attr("accumulate")),
        args.attr("nbs"));
}

// epochs * ceil(samples / max(batch_size, nbs)): the iteration count by which
// optimizer=auto chooses.
py::object planned_iterations(py::handle trainer, py::handle args) {
    py::object epochs = trainer.attr("epochs");
    py::object samples = py::int_(length(trainer.attr("train_loader").attr("dataset")));
    py::object batch_size = trainer.attr("batch_size");
    py::object nbs = args.attr("nbs");
    py::object larger = gt(nbs, batch_size) ? nbs : batch_size;  // max(batch_size, nbs)
    py::object per_epoch =
        global("math").attr("ceil")(number_op(PyNumber_TrueDivide, samples, larger));
    return number_op(PyNumber_Multiply, epochs, per_epoch);
}

// The tracker builds the optimizer (and its plateau schedule) from the
// class and groups of the trainer's own; returns the tracker's optimizer.
py::object tracker_optimizer(py::handle trainer, py::handle args, py::handle grouped) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(grouped));
    py::object accepted =
        global("inspect").attr("signature")(cls.attr("__init__")).attr("parameters");
    py::dict kwargs = optimizer_kwargs(grouped, accepted);

    tracker().attr("set_optimizer")(cls);
    tracker().attr("set_scheduler")(global("optim").attr("lr_scheduler").attr("ReduceLROnPlateau"));
    py::object scheduler_kwargs = global("plateau_scheduler_args")(args);
    py::object answer = tracker().attr("setup_optimizer")(
        trainer.attr("model"), kwargs, scheduler_kwargs);
    return unpack(answer, 2)[0];
}

// The warm-up ramps every group toward its initial_lr: each group's own lr.
void fill_warm_up_targets(py::handle optimizer) {
    for (py::handle group : py::iter(optimizer.attr("param_groups"))) {
        if (!contains(group, "initial_lr")) set_item(group, "initial_lr", get_item(group, "lr"));
        if (!contains(group, "param_group")) set_item(group, "param_group", py::str("weight"));
    }
}

void setup_zorvated_optimizer(py::object trainer) {
    py::object args = trainer.attr("args");
    py::object weight_decay = scaled_weight_decay(trainer, args);
    py::object iterations = planned_iterations(trainer, args);
    py::object grouped = trainer.attr("build_optimizer")(
        py::arg("model") = trainer.attr("model"), py::arg("name") = args.attr("optimizer"),
        py::arg("lr") = args.attr("lr0"), py::arg("momentum") = args.attr("momentum"),
        py::arg("decay") = weight_decay, py::arg("iterations") = iterations);
    trainer.attr("optimizer") = tracker_optimizer(trainer, args, grouped);
    fill_warm_up_targets(trainer.attr("optimizer"));
}

// sorted({group["lr"] for group in groups})
py::object sorted_distinct_lrs(py::handle groups) {
    py::object distinct = steal(PySet_New(nullptr));
    for (py::handle group : py::iter(groups)) {
        if (PySet_Add(distinct.ptr(), get_item(group, "lr").ptr()) != 0) throw py::error_already_set();
    }
    py::object lrs = steal(PySequence_List(distinct.ptr()));
    if (PyList_Sort(lrs.ptr()) != 0) throw py::error_already_set();
    return lrs;
}

void rebuild_zorvated_optimizer(py::object trainer) {
    global("setup_zorvated_optimizer")(trainer);
    py::object ema = trainer.attr("ema");
    py::object updates = ema.is_none() ? py::object(py::int_(0)) : py::object(ema.attr("updates"));
    trainer.attr("ema") =
        global("ModelEMA")(trainer.attr("model"), py::arg("updates") = updates);

    py::object groups = trainer.attr("optimizer").attr("param_groups");
    py::object lrs = sorted_distinct_lrs(groups);
    py::str line = py::str("Zorvane restructured at epoch {}. Rebuilt the optimizer with {} param "
                           "groups at lr {}, a fresh plateau schedule, and the EMA at {} updates.")
                       .format(py::str(trainer.attr("epoch")), length(groups), py::str(lrs),
                               py::str(updates));
    log_info(line);
}

}  // namespace

void bind_optimizer(py::module_& m) {
    def(m, "setup_zorvated_optimizer", &setup_zorvated_optimizer, py::arg("trainer"));
    def(m, "rebuild_zorvated_optimizer", &rebuild_zorvated_optimizer, py::arg("trainer"));
}

}  // namespace zx
