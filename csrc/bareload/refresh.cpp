/*
 * Walks a network depth first and replaces each blockwise layer it reaches with a threaded module
 * built from it. refresh_zvn picks a walker by the kind of object. The walkers recurse through
 * call_refresh and write a result back into the parent when it is a different object. Paths are
 * collected in converted_list on the way down, while t_path holds the objects between the root and
 * the current one. Conversion happens on the way up, in refresh_zvn or in the parent's own check
 * afterwards, so a layer's contents are handled before the layer.
 */
#include "bareload/refresh.h"

#include "common/host_bookkeeping.h"
#include "common/module_walk.h"
#include "common/py_utils.h"
#include "common/unpack.h"

namespace zx::bareload {

namespace {

// The objects on the current walk path: one met again below itself is treated
// as a self pointer, so a reference cycle ends the descent.
thread_local walk::Path t_path;

py::object class_name(py::handle o) { return walk::type_of(o).attr("__name__"); }

// Matches the class name exactly: a subclass under another name does not count, and a converted
// module no longer matches, which keeps the second check in each walker from converting it again.
bool is_blockwise(py::handle o) { return eq(class_name(o), py::str("ZVNLayer")); }

void append(py::handle list, py::handle value) {
    // An exact list is appended to directly; a list subclass or any other object goes through its
    // own append method.
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), value.ptr()) != 0) throw py::error_already_set();
    } else {
        list.attr("append")(value);
    }
}

bool verbose() { return opt_flag("get_extra_verbose"); }

// The inference module of a blockwise layer; it takes over the host network's
// bookkeeping that the layer carries.
py::object make_module(py::object module) {
    py::object made = global("ModuleType")(module);
    copy_host_bookkeeping(module, made);
    return made;
}

// A None parent gives None instead of an attribute error; get_pretrained_zvn_var below does the
// same.
py::object get_pretrained_zvn_attr(py::object pretrained_dendrite, py::object member) {
    if (pretrained_dendrite.is_none()) return py::none();
    return pretrained_dendrite.attr(member);
}

py::object get_pretrained_zvn_var(py::object pretrained_dendrite, py::object submodule_id) {
    if (pretrained_dendrite.is_none()) return py::none();
    return pretrained_dendrite.attr("get_submodule")(submodule_id);
}

py::object refresh_zvn(py::object net, py::object depth, py::object name_so_far,
                       py::object converted_list);

py::object call_make_module(py::object module) {
    return call_global("make_module", [&] { return make_module(module); }, module);
}

py::object call_refresh(py::object net, py::object depth, py::object name, py::object converted_list) {
    return walk::call_walk(
        "refresh_zvn", [&] { return refresh_zvn(net, depth, name, converted_list); }, net, depth,
        name, converted_list);
}

void walk_container(py::object net, py::object depth, py::object name_so_far, py::object converted_list) {
    py::object get_submodule = net.attr("get_submodule");
    for (py::handle pair : net.attr("named_children")()) {
        py::object name = unpack(pair, 2)[0];
        py::object child = get_submodule(name);
        if (!t_path.contains(child)) {
            py::object path = walk::index_path(name_so_far, name);
            // Recorded before the descent, so a parent's path stands ahead of its children's in
            // the list.
            append(converted_list, path);
            py::object result = call_refresh(child, walk::next_depth(depth), path, converted_list);
            if (!result.is(child)) py::setattr(net, name, result);
        }
        // Catches a child that the recursion left as it was: one already on the walk path, or one
        // whose type is tracked and was returned early. The child is read again because the line
        // above may have replaced it.
        if (is_blockwise(get_submodule(name))) {
            py::object layer = call_global(
                "get_pretrained_zvn_var", [&] { return get_pretrained_zvn_var(net, name); }, net, name);
            py::setattr(net, name, call_make_module(layer));
        }
    }
}

// A plain list (reached as the root or as a layer_array) is walked by index.
void walk_list(py::object net, py::object depth, py::object name_so_far, py::object converted_list) {
    // The size is read again on every pass, since the recursion can run Python code that changes
    // the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(net.ptr()); ++i) {
        py::int_ key(i);
        py::object child = get_item(net, key);
        if (!t_path.contains(child)) {
            py::object path = walk::index_path(name_so_far, key);
            append(converted_list, path);
            py::object result = call_refresh(child, walk::next_depth(depth), path, converted_list);
            if (!result.is(child)) set_item(net, key, result);
        }
        // The bound is checked again because the list may have shrunk during the recursion; index
        // 2 of a list cut to two items is skipped.
        if (i < PyList_GET_SIZE(net.ptr()) && is_blockwise(get_item(net, key)))
            set_item(net, key, call_make_module(get_item(net, key)));
    }
}

void walk_members(py::object net, py::object depth, py::object name_so_far, py::object converted_list,
                  walk::ListedPaths& listed) {
    py::object nn = global("nn");
    py::str device("device"), dtype("dtype"), layer_array("layer_array");
    // For an nn.Module, __dir__ builds its list of names up front, so the setattr calls below do
    // not disturb the loop. The names cover class attributes and properties as well as submodules.
    for (py::handle m : net.attr("__dir__")()) {
        py::object member = py::reinterpret_borrow<py::object>(m);
        if (!walk::member_readable(net, member)) continue;
        py::object sub_name = walk::member_path(name_so_far, member);
        if (eq(member, device) || eq(member, dtype)) continue;
        // Compared by full path, not bare member name; an excluded member is neither descended
        // into nor converted.
        if (contains(opt("get_module_names_to_not_save"), sub_name)) continue;
        // Applies at the root alone, where the path so far is empty; deeper members are walked
        // even when their path is listed.
        if (eq(name_so_far, py::str("")) && listed.contains(sub_name)) {
            if (verbose()) zx::print(format("Skipping %s during save", sub_name));
            continue;
        }
        // layer_array is let in by name because it may be a plain list, which the Module test
        // would reject; refresh_zvn then sends it to walk_list.
        if (walk::type_is_subclass(attr_or_none(net, member), nn.attr("Module")) ||
            eq(member, layer_array)) {
            append(converted_list, sub_name);
            py::object value = net.attr(member);
            if (!t_path.contains(value)) {
                py::object result = call_refresh(value, walk::next_depth(depth), sub_name, converted_list);
                if (!result.is(value)) py::setattr(net, member, result);
            }
        }
        // Stands outside the block above, so it also covers a blockwise member that is no Module
        // subclass, is already on the path or has a tracked type.
        if (is_blockwise(attr_or_none(net, member))) {
            py::object layer = call_global(
                "get_pretrained_zvn_attr", [&] { return get_pretrained_zvn_attr(net, member); }, net,
                member);
            py::setattr(net, member, call_make_module(layer));
        }
    }
}

py::object refresh_zvn(py::object net, py::object depth, py::object name_so_far,
                       py::object converted_list) {
    RecursiveCall guard(" while refreshing a network");
    if (verbose()) {
        zx::print(format("BL calling convert on %s depth %d", py::make_tuple(net, depth)));
        zx::print(format("BL calling convert on %s: %s, depth %d",
                     py::make_tuple(name_so_far, class_name(net), depth)));
    }
    // A converted module is returned without a descent. Example: a Sequential held by two
    // attributes has its layers converted on the first visit, and the second visit meets the new
    // modules here.
    if (walk::type_is(net, global("ModuleType"))) {
        if (verbose())
            zx::print(
                "this is only being called because something in your model is pointed to twice by "
                "two different variables.  Highest thing on the list is one of the duplicates");
        return net;
    }
    // Must live until the children are done, as the walkers test t_path to stop at an object that
    // contains itself.
    walk::Path::Entry entry(t_path, net);
    walk::ListedPaths listed(converted_list);
    py::object nn = global("nn");
    if (walk::type_is_subclass(net, nn.attr("Sequential")) ||
        walk::type_is_subclass(net, nn.attr("ModuleList"))) {
        walk_container(net, depth, name_so_far, converted_list);
    } else if (PyList_Check(net.ptr())) {
        walk_list(net, depth, name_so_far, converted_list);
    } else {
        // Tested in this branch alone, so a tracked type that is a Sequential, ModuleList or list
        // is still walked.
        if (contains(opt("get_modules_to_track"), walk::type_of(net))) return net;
        walk_members(net, depth, name_so_far, converted_list, listed);
    }
    // Comes after the descent because the new module takes over the layer's layer_array, and a
    // walk that meets a converted module does not enter it.
    if (is_blockwise(net)) return call_make_module(net);
    return net;
}

// A blockwise root has no parent to write the replacement into, so it reaches the caller as the
// return value alone. The collected paths are dropped at the end.
py::object refresh_net(py::object pretrained_dendrite) {
    py::list converted_list;
    walk::ListedPaths listed(converted_list, /*own=*/true);
    return call_refresh(pretrained_dendrite, py::int_(0), py::str(""), converted_list);
}

}  // namespace

void bind_refresh(py::module_& m) {
    zx::def(m, "refresh_net", &refresh_net, py::arg("pretrained_dendrite"));
    zx::def(m, "refresh_zvn", &refresh_zvn, py::arg("net"), py::arg("depth"), py::arg("name_so_far"),
            py::arg("converted_list"));
    zx::def(m, "make_module", &make_module, py::arg("module"));
    zx::def(m, "get_pretrained_zvn_attr", &get_pretrained_zvn_attr, py::arg("pretrained_dendrite"),
            py::arg("member"));
    zx::def(m, "get_pretrained_zvn_var", &get_pretrained_zvn_var, py::arg("pretrained_dendrite"),
            py::arg("submodule_id"));
}

}  // namespace zx::bareload
