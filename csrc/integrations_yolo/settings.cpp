// Run settings: the trainer arguments checked and pushed into the base
// package's configuration object, with the normalisation layers and the module
// ids to convert and to track.
#include "common/py_utils.h"
#include "common/unpack.h"
#include "integrations_yolo/bindings.h"

namespace zx {

namespace {

const char* const kUnavailable =
    "zorvex=True but the zorvex package is not installed. Install it, or set zorvex=False to "
    "train dendrites in open-source mode.";

// ValueError "<name>=<value> is not one of [<keys>]" unless value is a key of the table.
void require_key(py::handle table, py::handle value, const char* name) {
    if (contains(table, value)) return;
    py::list keys = steal(PySequence_List(table.ptr()));
    raise(PyExc_ValueError, std::string(name) + "=" + py::str(value).cast<std::string>() +
                                " is not one of " + py::repr(keys).cast<std::string>());
}

// opts.<setter>(opts.<table[value]>), the constant read before the setter.
void push_constant(const char* table, py::handle value, const char* setter) {
    py::object name = get_item(global(table), value);
    py::object constant = py::getattr(opts(), name);
    opts().attr(setter)(constant);
}

bool is_norm_layer(py::handle module) {
    py::object nn = global("nn");
    py::tuple kinds = py::make_tuple(nn.attr("modules").attr("batchnorm").attr("_NormBase"),
                                     nn.attr("LayerNorm"), nn.attr("GroupNorm"));
    int r = PyObject_IsInstance(module.ptr(), kinds.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void check_run_choices(py::handle args) {
    if (truthy(args.attr("zorvex")) && !truthy(opts().attr("get_zorvex")()))
        raise(PyExc_RuntimeError, kUnavailable);
    require_key(global("SWITCH_MODES"), args.attr("switch_mode"), "switch_mode");
    require_key(global("PARAM_VALS_SETTINGS"), args.attr("param_vals_setting"), "param_vals_setting");
}

// The add-on switch, the conversion tables and the two named choices.
void push_run_switches(py::handle args) {
    {
        py::object value = args.attr("zorvex");
        opts().attr("set_zorvex")(value);
    }
    {
        py::object value = global("ZORVATE_TYPE_NAMES");
        opts().attr("set_module_names_to_zorvate")(value);
    }
    {
        py::object value = global("OUTPUT_DIMENSIONS");
        opts().attr("set_output_dimensions")(value);
    }
    opts().attr("set_unwrapped_modules_confirmed")(py::bool_(true));
    push_constant("SWITCH_MODES", args.attr("switch_mode"), "set_switch_mode");
    push_constant("PARAM_VALS_SETTINGS", args.attr("param_vals_setting"), "set_param_vals_setting");
}

// opts.set_<setting>(args.<arg>) for each row of the settings tables; each
// setter is fetched before its argument is read.
void push_setting_tables(py::handle args) {
    py::object settings;
    if (truthy(args.attr("zorvex"))) {
        settings = steal(PyDict_New());
        if (PyDict_Update(settings.ptr(), global("ZVN_SETTINGS").ptr()) != 0 ||
            PyDict_Update(settings.ptr(), global("ZX_SETTINGS").ptr()) != 0)
            throw py::error_already_set();
    } else {
        settings = global("ZVN_SETTINGS");
    }
    for (py::handle row : py::iter(settings.attr("items")())) {
        std::vector<py::object> pair = unpack(row, 2);
        py::object setter = py::getattr(opts(), concat(py::str("set_"), pair[1]));
        py::object value = py::getattr(args, pair[0]);
        setter(value);
    }
}

void push_norm_layers(py::handle model) {
    for (py::handle item : py::iter(model.attr("named_modules")())) {
        std::vector<py::object> pair = unpack(item, 2);
        if (!is_norm_layer(pair[1])) continue;
        py::list ids;
        ids.append(concat(py::str("."), pair[0]));
        opts().attr("append_module_names_to_not_save")(ids);
    }
    py::object value = global("NORM_TYPE_NAMES");
    opts().attr("append_module_names_to_track")(value);
}

py::object configure_zorvane(py::object model, py::object args) {
    check_run_choices(args);
    push_run_switches(args);
    push_setting_tables(args);
    push_norm_layers(model);

    // The module ids are this model's alone: set, not appended, so that a
    // second run in the same process does not inherit the first one's.
    py::object targets = args.attr("zorvate_modules");
    py::object result = global("build_module_ids")(model, targets);
    std::vector<py::object> ids = unpack(result, 2);
    opts().attr("set_module_ids_to_zorvate")(ids[0]);
    opts().attr("set_module_ids_to_track")(ids[1]);
    if (!ids[0].is_none() && !PyList_CheckExact(ids[0].ptr()))
        raise_format(PyExc_TypeError, "the return value of configure_zorvane must be list, not %s",
                     Py_TYPE(ids[0].ptr())->tp_name);
    return ids[0];
}

}  // namespace

void bind_configuration(py::module_& m) {
    def(m, "configure_zorvane", &configure_zorvane, py::arg("model"), py::arg("args"));
}

}  // namespace zx
