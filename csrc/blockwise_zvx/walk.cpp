// The conversion walk: every neuron module of the exact base-package class
// met in a network is replaced in place by its ZVNLayer.
#include "blockwise_zvx/bindings.h"
#include "blockwise_zvx/convert.h"
#include "common/module_walk.h"
#include "common/py_utils.h"
#include "common/unpack.h"

namespace zx {

namespace {

// Modules on the current walk path: one met again closes a cycle and is
// treated like a module holding itself.
thread_local walk::Path t_path;

// The class is read from the module globals at each test. An instance of a subclass does not match
// and so is not converted.
bool is_neuron_module(py::handle obj) { return walk::type_is(obj, global("ZV").attr("ZVNNeuronModule")); }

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

// Declared ahead because walk_module and optimize_module call each other.
py::object optimize_module(py::object net, py::object depth, py::object name_so_far,
                           py::object converted_list);

// Each descent goes through the module global optimize_module: the original binding leads to the
// direct C++ call, while a replacement is called with these four arguments after the list has been
// switched to plain membership tests.
py::object walk_module(py::handle module, py::handle depth, py::handle path, py::handle converted_list) {
    return walk::call_walk(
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
    // The path is listed before the descent, so code running below already finds it in the list.
    converted_list.attr("append")(path);
    py::object module = fetch();
    py::object result = walk_module(module, walk::next_depth(depth), path, converted_list);
    // The C++ optimize_module returns the net it was given, so an assignment happens only when a
    // replaced global returns something else.
    if (!result.is(module)) py::setattr(net, name, result);
}

// Handles Sequential and ModuleList by their registered children only. A neuron module is
// converted in its slot without being listed or walked; another child is listed and entered under
// a path such as ".layers[0]", made from ".layers" and the id "0".
void walk_children(py::object net, py::handle depth, py::handle name_so_far,
                   py::handle converted_list) {
    // The assignments in this loop put a new value under an existing child name, so the children
    // being iterated keep their number and order.
    for (py::handle pair : net.attr("named_children")()) {
        py::object submodule_id = unpack(pair, 2)[0];
        auto child = [&] { return net.attr("get_submodule")(submodule_id); };
        py::str bracketed = walk::index_suffix(submodule_id);
        if (is_neuron_module(child())) {
            verbose_line(
                [&] { return concat(format("Seq sub is ZVN so optimizing: %s", name_so_far), bracketed); });
            py::setattr(net, submodule_id, convert(child()));
            continue;
        }
        py::str path = concat(name_so_far, bracketed);
        py::object module = child();
        // t_path compares identity and holds each net whose optimize_module frame is open on this
        // thread. If A holds B and B holds A, A is found on the path while B is walked, and the
        // descent stops. A module shared by two siblings has left the path by the second meeting.
        if (ne(net, module) && !t_path.contains(module)) {
            enter(net, submodule_id, child, depth, path, converted_list);
        } else {
            self_pointer(path);
        }
    }
}

// Handles modules other than the two containers by trying each name that __dir__ gave, methods and
// plain values included. The names were collected before the loop, so replacing members does not
// disturb it.
void walk_members(py::object net, py::handle all_members, py::handle depth, py::handle name_so_far,
                  py::handle converted_list, walk::ListedPaths& listed) {
    for (py::handle member : all_members) {
        // This probe drops what it read and the tests below read the member again, so a property's
        // getter can run several times.
        if (!walk::member_readable(net, member)) continue;
        py::str sub_name = walk::member_path(name_so_far, member);
        // Tested before conversion as well as descent, so a skipped neuron module stays as it is.
        // Paths start with a dot when the walk starts from an empty name: a top-level member head
        // is matched as ".head".
        if (contains(opt("get_module_names_to_not_save"), sub_name) || listed.contains(sub_name)) {
            verbose_line([&] { return format("Skipping %s during save", sub_name); });
            continue;
        }
        if (is_neuron_module(attr_or_none(net, member))) {
            verbose_line([&] {
                return concat(
                    concat(format("Sub is in conversion list so initiating optimization for: %s",
                                  name_so_far),
                           py::str(".")),
                    member);
            });
            py::setattr(net, member, convert(attr_or_none(net, member)));
        } else if (walk::type_is_subclass(attr_or_none(net, member), global("nn").attr("Module"))) {
            py::object value = attr_or_none(net, member);
            if (ne(net, value) && !t_path.contains(value)) {
                enter(net, member, [&] { return attr_or_none(net, member); }, depth, sub_name,
                      converted_list);
            } else {
                self_pointer(sub_name);
            }
        }
    }
}

// Changes net in place and returns the same object. The frame keeps net on t_path until this level
// ends, by return or by exception.
py::object optimize_module(py::object net, py::object depth, py::object name_so_far,
                           py::object converted_list) {
    walk::Frame frame(t_path, net, " in optimize_module");
    // Within blockwise_network this shares the index opened there. Called from Python with a
    // caller's list, it opens one that uses plain tests.
    walk::ListedPaths listed(converted_list);
    py::object all_members = net.attr("__dir__")();
    py::object containers =
        py::make_tuple(global("nn").attr("Sequential"), global("nn").attr("ModuleList"));
    // Subclasses of the two containers count too; their other attributes are not looked at.
    if (walk::type_is_subclass(net, containers)) {
        walk_children(net, depth, name_so_far, converted_list);
    } else {
        walk_members(net, all_members, depth, name_so_far, converted_list, listed);
    }
    return net;
}

// Opens the index on its own new list before the walk starts, so the inner levels find it and get
// constant-time tests. The root is walked but not itself tested for conversion, which is done from
// the holder of a module.
py::object blockwise_network(py::object net) {
    py::list converted_list;
    walk::ListedPaths listed(converted_list, /*own=*/true);
    return walk_module(net, py::int_(0), py::str(""), converted_list);
}

}  // namespace

// optimize_module must be bound under the very name that walk_module looks up, or the lookup would
// not find it.
void bind_walk(py::module_& m) {
    def(m, "blockwise_network", &blockwise_network, py::arg("net"));
    def(m, "optimize_module", &optimize_module, py::arg("net"), py::arg("depth"),
        py::arg("name_so_far"), py::arg("converted_list"));
}

}  // namespace zx
