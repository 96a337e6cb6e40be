// The conversion walk: every neuron module of the exact base-package class
// met in a network is replaced in place by its ZVNLayer.
#include <vector>

#include "blockwise_zvx/bindings.h"
#include "blockwise_zvx/convert.h"
#include "common/py_utils.h"
#include "common/unpack.h"

namespace zx {

namespace {

// Modules on the current walk path, innermost last: one met again closes a
// cycle and is treated like a module holding itself.
thread_local std::vector<PyObject*> walk_path;

struct WalkFrame {
    explicit WalkFrame(py::handle net) : guard(" in optimize_module") { walk_path.push_back(net.ptr()); }
    ~WalkFrame() { walk_path.pop_back(); }
    RecursiveCall guard;
};

bool on_walk_path(py::handle module) {
    for (PyObject* entry : walk_path)
        if (entry == module.ptr()) return true;
    return false;
}

bool is_subclass(py::handle obj, py::handle cls) {
    int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_neuron_module(py::handle obj) {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == global("ZV").attr("ZVNNeuronModule").ptr();
}

// The line is built only once extra verbosity is known to be on.
template <typename Line>
void verbose_line(Line&& line) {
    if (opt_flag("get_extra_verbose")) zx::print(line());
}

void self_pointer(const py::str& path) {
    if (opt_flag("get_extra_verbose")) zx::print(format("%s is a self pointer so skipping", path));
}

py::object convert(py::handle neuron_module) {
    return call_global("convert_to_zvn_layer_block",
                       [&] { return convert_to_zvn_layer_block(neuron_module); }, neuron_module);
}

py::object optimize_module(py::object net, py::object depth, py::object name_so_far,
                           py::object converted_list);

py::object walk(py::handle module, py::handle depth, py::handle path, py::handle converted_list) {
    return call_global(
        "optimize_module",
        [&] {
            return optimize_module(py::reinterpret_borrow<py::object>(module),
                                   py::reinterpret_borrow<py::object>(depth),
                                   py::reinterpret_borrow<py::object>(path),
                                   py::reinterpret_borrow<py::object>(converted_list));
        },
        module, depth, path, converted_list);
}

// Entered, and assigned back only when the walk hands back another object:
// assigning the same module again could register it a second time. The module
// is read again once its path is listed.
template <typename Fetch>
void enter(py::handle net, py::handle name, Fetch&& fetch, py::handle depth, py::handle path,
           py::handle converted_list) {
    converted_list.attr("append")(path);
    py::object module = fetch();
    py::object next_depth = steal(PyNumber_Add(depth.ptr(), py::int_(1).ptr()));
    py::object result = walk(module, next_depth, path, converted_list);
    if (!result.is(module)) py::setattr(net, name, result);
}

void walk_children(py::object net, py::handle depth, py::handle name_so_far,
                   py::handle converted_list) {
    for (py::handle pair : net.attr("named_children")()) {
        py::object submodule_id = unpack(pair, 2)[0];
        auto child = [&] { return net.attr("get_submodule")(submodule_id); };
        py::str bracketed = concat(concat(py::str("["), py::str(submodule_id)), py::str("]"));
        if (is_neuron_module(child())) {
            verbose_line(
                [&] { return concat(format("Seq sub is ZVN so optimizing: %s", name_so_far), bracketed); });
            py::setattr(net, submodule_id, convert(child()));
            continue;
        }
        py::str path = concat(name_so_far, bracketed);
        py::object module = child();
        if (ne(net, module) && !on_walk_path(module)) {
            enter(net, submodule_id, child, depth, path, converted_list);
        } else {
            self_pointer(path);
        }
    }
}

// Whether getattr(net, member, None) can be read: false when it raises an
// Exception other than AttributeError; anything else that is not an Exception
// (KeyboardInterrupt, SystemExit) propagates.
bool probe(py::handle net, py::handle member) {
    PyObject* value = PyObject_GetAttr(net.ptr(), member.ptr());
    if (value != nullptr) {
        Py_DECREF(value);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object read(py::handle net, py::handle member) {
    PyObject* value = PyObject_GetAttr(net.ptr(), member.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

void walk_members(py::object net, py::handle all_members, py::handle depth, py::handle name_so_far,
                  py::handle converted_list) {
    for (py::handle member : all_members) {
        if (!probe(net, member)) continue;
        py::str sub_name = concat(concat(name_so_far, py::str(".")), member);
        if (contains(opt("get_module_names_to_not_save"), sub_name) ||
            contains(converted_list, sub_name)) {
            verbose_line([&] { return format("Skipping %s during save", sub_name); });
            continue;
        }
        if (is_neuron_module(read(net, member))) {
            verbose_line([&] {
                return concat(
                    concat(format("Sub is in conversion list so initiating optimization for: %s",
                                  name_so_far),
                           py::str(".")),
                    member);
            });
            py::setattr(net, member, convert(read(net, member)));
        } else if (is_subclass(read(net, member), global("nn").attr("Module"))) {
            py::object value = read(net, member);
            if (ne(net, value) && !on_walk_path(value)) {
                enter(net, member, [&] { return read(net, member); }, depth, sub_name, converted_list);
            } else {
                self_pointer(sub_name);
            }
        }
    }
}

py::object optimize_module(py::object net, py::object depth, py::object name_so_far,
                           py::object converted_list) {
    WalkFrame frame(net);
    py::object all_members = net.attr("__dir__")();
    py::object containers =
        py::make_tuple(global("nn").attr("Sequential"), global("nn").attr("ModuleList"));
    if (is_subclass(net, containers)) {
        walk_children(net, depth, name_so_far, converted_list);
    } else {
        walk_members(net, all_members, depth, name_so_far, converted_list);
    }
    return net;
}

py::object blockwise_network(py::object net) {
    py::list converted_list;
    return walk(net, py::int_(0), py::str(""), converted_list);
}

}  // namespace

void bind_walk(py::module_& m) {
    def(m, "blockwise_network", &blockwise_network, py::arg("net"));
    def(m, "optimize_module", &optimize_module, py::arg("net"), py::arg("depth"),
        py::arg("name_so_far"), py::arg("converted_list"));
}

}  // namespace zx
