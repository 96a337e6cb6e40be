// The plateau learning-rate schedule: a ReduceLROnPlateau that steps only with
// a metric, its keyword arguments from the trainer's, and its factory.
#include "common/py_utils.h"
#include "common/unpack.h"
#include "integrations_yolo/bindings.h"

namespace zx {

namespace {

const char* const kPlateauSchedulerDoc = R"(
    ReduceLROnPlateau that ignores the arg-less step at the top of the epoch loop.

    BaseTrainer calls scheduler.step() once per epoch with no metric. 
    The true scheduler step happens in validate.
    )";

// float(metrics) for a float or any value with a float or index conversion.
py::object metric_as_float(py::handle metrics) {
    // An exact float goes on as the same object; a float subclass takes the conversion below.
    if (PyFloat_CheckExact(metrics.ptr())) return py::reinterpret_borrow<py::object>(metrics);
    // The type's slots are tested first because PyNumber_Float alone would also parse text: the
    // string "0.5" has neither slot and gets a TypeError instead of becoming 0.5.
    PyNumberMethods* number = Py_TYPE(metrics.ptr())->tp_as_number;
    if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) {
        raise_format(PyExc_TypeError, "argument \"metrics\" must be float or None, not %s",
                     Py_TYPE(metrics.ptr())->tp_name);
    }
    return steal(PyNumber_Float(metrics.ptr()));
}

// Shared by both routes to a schedule: tracker_optimizer hands this dictionary to the tracker, and
// build_plateau_scheduler spreads it into the class constructor.
py::dict plateau_scheduler_args(py::object args) {
    py::dict kw;
    // Scores count as better when higher, so the rate drops once the metric stops rising.
    kw["mode"] = py::str("max");
    kw["factor"] = args.attr("plateau_factor");
    kw["patience"] = args.attr("plateau_patience");
    kw["threshold"] = args.attr("plateau_threshold");
    // Relative to the best score so far: with a threshold of 0.01 and a best of 0.50, only a score
    // above 0.505 counts as an improvement.
    kw["threshold_mode"] = py::str("rel");
    py::object lr0 = args.attr("lr0");
    py::object lrf = args.attr("lrf");
    // lrf is a fraction of lr0, not a rate: lr0 0.01 with lrf 0.01 gives a floor of 0.0001.
    kw["min_lr"] = steal(PyNumber_Multiply(lr0.ptr(), lrf.ptr()));
    kw["cooldown"] = py::int_(0);
    return kw;
}

py::object build_plateau_scheduler(py::object trainer) {
    py::object cls = global("PlateauScheduler");
    py::object optimizer = trainer.attr("optimizer");
    py::object kw = call_global(
        "plateau_scheduler_args", [&] { return plateau_scheduler_args(trainer.attr("args")); },
        trainer.attr("args"));
    // The optimizer is the sole positional argument; the settings go in as keywords.
    return call_spread(cls, py::make_tuple(optimizer), kw);
}

}  // namespace

void bind_plateau_scheduler_class(py::module_& m) {
    py::object base = m.attr("optim").attr("lr_scheduler").attr("ReduceLROnPlateau");
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str("PlateauScheduler");
    ns["__doc__"] = py::str(kPlateauSchedulerDoc);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // Calling type with a name, bases and namespace creates an ordinary Python subclass. It
    // defines no constructor, so its arguments go straight to ReduceLROnPlateau.
    py::object cls = type(py::str("PlateauScheduler"), py::make_tuple(base), ns);
    // The class keeps its step and its step keeps the class, as a Python method's
    // __class__ cell does.
    cls.attr("step") = py::cpp_function(
        [cls](py::object self, py::object metrics) -> py::object {
            // Returning before the base class is reached leaves its best score, bad-epoch count
            // and learning rates untouched.
            if (metrics.is_none()) return py::none();
            py::object value = metric_as_float(metrics);
            py::object super = global("super");
            // The two-argument form is needed because a C++ function has no __class__ cell for a
            // bare super() to read.
            super(cls, self).attr("step")(value);
            return py::none();
        },
        py::name("step"), py::is_method(cls), py::arg("metrics") = py::none());
    m.attr("PlateauScheduler") = cls;
}

void bind_plateau_functions(py::module_& m) {
    def(m, "plateau_scheduler_args", &plateau_scheduler_args, py::arg("args"));
    def(m, "build_plateau_scheduler", &build_plateau_scheduler, py::arg("trainer"));
}

}  // namespace zx
