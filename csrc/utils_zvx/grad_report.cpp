// check_requires_grad and debug_print_grad_modules: which modules of a tree
// will receive gradients, one report line per module reached.
#include <vector>

#include "common/py_utils.h"
#include "common/unpack.h"
#include "utils_zvx/bindings.h"

namespace zx {

namespace {

bool check_requires_grad(py::object module) {
    for (py::handle parameter : py::iter(module.attr("parameters")())) {
        if (truthy(parameter.attr("requires_grad"))) return true;
    }
    return false;
}

// The modules on the current walk path, so that a chain of members leading
// back to an ancestor is cut instead of walked forever.
thread_local std::vector<PyObject*> t_walk_path;

bool on_walk_path(py::handle o) {
    for (PyObject* p : t_walk_path) {
        if (p == o.ptr()) return true;
    }
    return false;
}

struct WalkFrame {
    explicit WalkFrame(py::handle net) : guard(" in debug_print_grad_modules") { t_walk_path.push_back(net.ptr()); }
    ~WalkFrame() { t_walk_path.pop_back(); }
    RecursiveCall guard;
};

bool is_subclass(py::handle o, py::handle cls) {
    int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// getattr(o, name, None): AttributeError gives None, other errors propagate.
py::object member_or_none(py::handle o, py::handle name) {
    PyObject* value = PyObject_GetAttr(o.ptr(), name.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// The probe read: false when reading the member raises (a non-text name too).
bool readable(py::handle o, py::handle name) {
    try {
        member_or_none(o, name);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

py::object path_of(py::handle name_so_far, py::handle name) {
    return concat(concat(name_so_far, py::str(".")), name);
}

void descend(py::handle child, py::handle depth, py::handle path) {
    if (on_walk_path(child)) return;
    py::object next_depth = steal(PyNumber_Add(depth.ptr(), py::int_(1).ptr()));
    global("debug_print_grad_modules")(child, next_depth, path);
}

py::object debug_print_grad_modules(py::object net, py::object depth, py::object name_so_far) {
    WalkFrame frame(net);
    py::object text = py::str(name_so_far);
    bool grads = truthy(global("check_requires_grad")(net));
    zx::print(concat(text, py::str(grads ? ": has req grads: 1" : ": has req grads: 0")));
    py::object nn = global("nn");
    if (is_subclass(net, nn.attr("Sequential")) || is_subclass(net, nn.attr("ModuleList"))) {
        for (py::handle item : py::iter(net.attr("named_children")())) {
            std::vector<py::object> pair = unpack(item, 2);
            py::object path = path_of(name_so_far, py::str(pair[0]));
            if (ne(net.attr("get_submodule")(pair[0]), net)) descend(pair[1], depth, path);
        }
        return py::none();
    }
    py::object module_class = nn.attr("Module");
    for (py::handle member : py::iter(net.attr("__dir__")())) {
        if (!readable(net, member)) continue;
        if (!is_subclass(member_or_none(net, member), module_class)) continue;
        py::object value = steal(PyObject_GetAttr(net.ptr(), member.ptr()));
        if (ne(value, net)) descend(value, depth, path_of(name_so_far, member));
    }
    return py::none();
}

}  // namespace

void bind_grad_report(py::module_& m) {
    def(m, "check_requires_grad", &check_requires_grad, py::arg("module"));
    def(m, "debug_print_grad_modules", &debug_print_grad_modules, py::arg("net"), py::arg("depth"),
        py::arg("name_so_far"));
}

}  // namespace zx
