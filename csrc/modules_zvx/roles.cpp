// Parameter roles: the `parameter_type` tag by which the base package decides
// which parameters learn in each mode.
#include "common/py_utils.h"
#include "common/unpack.h"
#include "modules_zvx/bindings.h"

namespace zx {

namespace {

// Tags parameters with a role string in their parameter_type attribute. One path tags whatever
// named_parameters() yields, the other only parameters held directly as attributes of the module.
// The neuron, dendrite, candidate and ignored entry points differ just in the string they pass to
// the first path. A later call overwrites the tag of an earlier one, so the order of calls decides
// the final role.
const char* const kSetParametersDoc = R"(
    Initialize parameters ZX by setting parameter_type for all parameters
    )";
const char* const kSetMainParametersDoc = R"(
    Initialize parameters ZX by setting parameter_type for only top-level parameters
    )";
const char* const kNeuronDoc = R"(
    Neuron parameters train during n mode
    )";
const char* const kDendriteDoc = R"(
    dendrite parameters train during n mode if learn_dendrites_live is true
    )";
const char* const kCandidateDoc = R"(
    candidate parameters train during p mode
    )";
const char* const kIgnoredDoc = R"(
    ignored parameters never train
    )";

// For a torch module, named_parameters() also walks the submodules, so nested parameters receive
// the same tag.
void set_parameters(py::object module, py::object parameter_type) {
    py::object pairs = module.attr("named_parameters")();
    for (py::handle item : py::iter(pairs)) {
        // `for name, parameter in ...`
        py::object parameter = unpack(item, 2)[1];
        // The C API reports failure by its return value, so the pending Python error has to be
        // thrown here or the loop would go on with it set.
        if (PyObject_SetAttrString(parameter.ptr(), "parameter_type", parameter_type.ptr()) != 0)
            throw py::error_already_set();
    }
}

// Goes through dir(module) and tags as "neuron" each value that is a Parameter. A submodule is
// itself no Parameter and is not entered, so its parameters keep their tags.
void set_main_parameters(py::object module) {
    py::object names = py::reinterpret_steal<py::object>(PyObject_Dir(module.ptr()));
    if (!names) throw py::error_already_set();
    py::object parameter_class = global("torch").attr("nn").attr("Parameter");
    py::str neuron("neuron");
    for (py::handle name : py::iter(names)) {
        // Names starting with a double underscore are skipped before they are read, so their
        // getters do not run.
        if (truthy(name.attr("startswith")("__"))) continue;
        PyObject* value = PyObject_GetAttr(module.ptr(), name.ptr());
        if (value == nullptr) {
            // Unreadable attributes (raising properties) are skipped; only
            // exceptions outside the Exception family propagate.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            // The error must be cleared before the next Python call, which may not run with an
            // exception pending.
            PyErr_Clear();
            continue;
        }
        // Takes over the new reference from PyObject_GetAttr, so it is released at the end of each
        // round.
        py::object held = py::reinterpret_steal<py::object>(value);
        // The result has three cases: 1 for a Parameter, 0 for anything else and -1 for a failed
        // check, which must not be taken as true.
        int is_param = PyObject_IsInstance(held.ptr(), parameter_class.ptr());
        if (is_param < 0) throw py::error_already_set();
        if (is_param == 1 &&
            PyObject_SetAttrString(held.ptr(), "parameter_type", neuron.ptr()) != 0)
            throw py::error_already_set();
    }
}

// The fixed-role entry points go through the module global `set_parameters`,
// so a replacement takes effect.
void set_role(py::object module, const char* role) {
    // One string object serves both routes, the built-in call in the lambda and a Python
    // replacement.
    py::str tag(role);
    call_global(
        "set_parameters",
        [&] {
            // set_parameters returns nothing, so None is supplied as the result that a Python
            // function without a return would give.
            set_parameters(module, tag);
            return py::none();
        },
        module, tag);
}

}  // namespace

void bind_roles(py::module_& m) {
    def(m, "set_parameters", &set_parameters, kSetParametersDoc, py::arg("module"),
        py::arg("parameter_type"));
    def(m, "set_main_parameters", &set_main_parameters, kSetMainParametersDoc,
        py::arg("module"));
    def(m, "set_neuron_parameters", [](py::object module) { set_role(module, "neuron"); },
        kNeuronDoc, py::arg("module"));
    def(m, "set_dendrite_parameters", [](py::object module) { set_role(module, "dendrite"); },
        kDendriteDoc, py::arg("module"));
    def(m, "set_candidate_parameters", [](py::object module) { set_role(module, "candidate"); },
        kCandidateDoc, py::arg("module"));
    def(m, "set_ignored_parameters", [](py::object module) { set_role(module, "ignored"); },
        kIgnoredDoc, py::arg("module"));
}

}  // namespace zx
