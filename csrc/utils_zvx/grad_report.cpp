// check_requires_grad and debug_print_grad_modules: which modules of a tree
// will receive gradients, one report line per module reached.
#include <vector>

#include "common/module_walk.h"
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
thread_local walk::Path t_path;

void descend(py::handle child, py::handle depth, py::handle path) {
    if (t_path.contains(child)) return;
    global("debug_print_grad_modules")(child, walk::next_depth(depth), path);
}

py::object debug_print_grad_modules(py::object net, py::object depth, py::object name_so_far) {
    walk::Frame frame(t_path, net, " in debug_print_grad_modules");
    py::object text = py::str(name_so_far);
    bool grads = truthy(global("check_requires_grad")(net));
    zx::print(concat(text, py::str(grads ? ": has req grads: 1" : ": has req grads: 0")));
    py::object nn = global("nn");
    if (walk::type_is_subclass(net, nn.attr("Sequential")) ||
        walk::type_is_subclass(net, nn.attr("ModuleList"))) {
        for (py::handle item : py::iter(net.attr("named_children")())) {
            std::vector<py::object> pair = unpack(item, 2);
            py::object path = walk::member_path(name_so_far, py::str(pair[0]));
            if (ne(net.attr("get_submodule")(pair[0]), net)) descend(pair[1], depth, path);
        }
        return py::none();
    }
    py::object module_class = nn.attr("Module");
    for (py::handle member : py::iter(net.attr("__dir__")())) {
        if (!walk::member_readable(net, member)) continue;
        if (!walk::type_is_subclass(attr_or_none(net, member), module_class)) continue;
        py::object value = net.attr(member);
        if (ne(value, net)) descend(value, depth, walk::member_path(name_so_far, member));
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
