// Model preparation: the detection model converted (and loaded from a saved
// system) before training, and the final model after it.
#include "common/py_utils.h"
#include "integrations_yolo/bindings.h"
#include "integrations_yolo/log.h"

namespace zx {

namespace {

// ValueError naming every requested module id that the conversion left unwrapped.
void require_wrapped(py::handle model, py::handle ids) {
    // Ids carry a leading dot: a module named model.3 is stored as ".model.3", and a requested id
    // must have that form to match.
    py::set wrapped;
    for (py::handle nm : py::iter(global("UZV").attr("neuron_modules")(model)))
        wrapped.add(concat(py::str("."), nm.attr("name")));
    // Missing ids are gathered in request order, so one error names them all.
    py::list missing;
    for (py::handle id : py::iter(ids))
        if (!contains(wrapped, id)) missing.append(id);
    if (length(missing) == 0) return;
    raise(PyExc_ValueError,
          "zorvate_modules asks for modules that were not wrapped: " +
              py::repr(missing).cast<std::string>() +
              ". A module is left as it is when its id or type name is tracked "
              "(GZV.opts module_ids_to_track, module_names_to_track: the normalisation layers are) "
              "or when it is already wrapped.");
}

// An empty ids means that no particular modules were requested, and the line then names the
// convertible types instead.
void log_conversion(py::handle ids) {
    if (truthy(ids)) {
        log_info(py::str("Zorvane zorvating ") + len_str(ids) + py::str(" modules:\n  ") +
                 py::str("\n  ").attr("join")(ids));
    } else {
        log_info(py::str("Zorvane zorvating every ") + py::repr(global("ZORVATE_TYPE_NAMES")) +
                 py::str(" in the model"));
    }
}

// The order matters: configuration yields the requested ids, conversion wraps the modules, the
// check compares the two, and only then is a saved system loaded into the converted model.
py::object zorvate_detection_model(py::object model, py::object args, py::object save_name) {
    require_exact(save_name, &PyUnicode_Type, "save_name");
    py::object ids = global("configure_zorvane")(model, args);
    // The returned object replaces model, and the later steps work on it. Maximizing matches the
    // "max" mode of the plateau schedule.
    model = global("UZV").attr("zorvate_model")(model, py::arg("save_name") = save_name,
                                                 py::arg("maximizing_score") = true);
    // Logged once converted, so that the line names what was wrapped.
    if (truthy(ids)) require_wrapped(model, ids);
    log_conversion(ids);
    // None or an empty folder name skips loading, and the freshly converted model is returned.
    if (truthy(args.attr("zvn_load_folder"))) {
        model = global("UZV").attr("load_system")(model, args.attr("zvn_load_folder"),
                                                  args.attr("zvn_load_stage"),
                                                  py::arg("switch_call") = true);
        log_info(py::str("Zorvane loaded system ") + py::str(args.attr("zvn_load_stage")) +
                 py::str(" from ") + py::str(args.attr("zvn_load_folder")));
    }
    return model;
}

// next(it), or a null object at the end.
py::object next_or_null(py::handle it) {
    // PyIter_Next returns null both at the end and on failure; only the pending Python error tells
    // them apart. An item comes as a new reference, which the returned object takes over.
    PyObject* item = PyIter_Next(it.ptr());
    if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// Layers are paired by position, and the attributes by which ultralytics routes its forward pass
// are carried over to the final model's layers.
py::object prepare_final_model(py::object model) {
    py::object final_model = global("UZV").attr("prepare_final_model")(model);
    py::object sources = py::iter(model.attr("model"));
    py::object destinations = py::iter(final_model.attr("model"));
    // zip(model.model, final_model.model)
    for (;;) {
        py::object source = next_or_null(sources);
        // As with zip, the shorter sequence ends the loop and further layers of the longer one are
        // not visited.
        if (!source) break;
        py::object destination = next_or_null(destinations);
        if (!destination) break;
        // A layer that already has f keeps all its own values.
        if (has_attr(destination, "f")) continue;
        // For a wrapped layer the attributes are read from the module inside the wrapper.
        if (has_attr(source, "main_module")) source = source.attr("main_module");
        // f says which earlier outputs feed the layer and i is its index. All four must exist on
        // the source, or the read raises AttributeError.
        for (const char* name : {"f", "i", "type", "np"}) destination.attr(name) = source.attr(name);
    }
    return final_model;
}

}  // namespace

void bind_model_preparation(py::module_& m) {
    def(m, "zorvate_detection_model", &zorvate_detection_model, py::arg("model"), py::arg("args"),
        py::arg("save_name"));
    def(m, "prepare_final_model", &prepare_final_model, py::arg("model"));
}

}  // namespace zx
