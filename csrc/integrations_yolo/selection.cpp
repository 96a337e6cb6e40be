// Module selection: the module ids ("." + named_modules() path) to convert and
// those only to track, from a list of target paths.
#include "common/module_walk.h"
#include "common/py_utils.h"
#include "common/unpack.h"
#include "integrations_yolo/bindings.h"

namespace zx {

namespace {

// Splits a model's modules into ids to convert and ids only to track. build_module_ids first
// records the always-tracked names, then checks that each target is a path of the model, and last
// lets Selection::walk descend from the root. The walk opens just the modules that contain a
// target; a target or an unrelated module is listed once, for its whole subtree. With the target
// "model.2.conv", ".model.2.conv" is converted while siblings such as ".model.0" are tracked.
py::str module_id(py::handle path) { return concat(py::str("."), path); }

// The text after the last full stop, or the whole path.
py::object last_component(py::handle path) {
    return path.attr("rsplit")(py::str("."), 1)[py::int_(-1)];
}

struct Selection {
    py::list targets;
    py::list zorvate_ids;
    py::list track_ids;

    bool is_ancestor_of_target(const py::str& path) const {
        // The trailing full stop keeps the match on whole components: "model.2" is an ancestor of
        // "model.2.conv" but not of "model.22.conv".
        py::str prefix = concat(path, py::str("."));
        for (py::handle target : targets) {
            py::object hit = target.attr("startswith")(prefix);
            if (truthy(hit)) return true;
        }
        return false;
    }

    void walk(py::handle module, const py::str& prefix) {
        RecursiveCall guard(" while selecting modules");
        bool top = length(prefix) == 0;
        for (py::handle item : py::iter(module.attr("named_children")())) {
            std::vector<py::object> pair = unpack(item, 2);
            py::str path = top ? py::str(pair[0]) : py::str(walk::member_path(prefix, pair[0]));
            py::str id = module_id(path);
            // Tested before the targets, so an always-tracked module stays tracked even when it is
            // itself a target, and nothing below it is visited.
            if (contains(track_ids, id)) continue;
            if (contains(targets, path)) {
                zorvate_ids.append(id);
            } else if (is_ancestor_of_target(path)) {
                walk(pair[1], path);
            } else {
                track_ids.append(id);
            }
        }
    }
};

py::tuple build_module_ids(py::object model, py::object targets) {
    require_exact(targets, &PyList_Type, "targets");
    Selection s{py::reinterpret_borrow<py::list>(targets), py::list(), py::list()};
    py::object always = global("ALWAYS_TRACK_NAMES");
    for (py::handle item : py::iter(model.attr("named_modules")())) {
        py::object path = unpack(item, 2)[0];
        if (contains(always, last_component(path))) s.track_ids.append(module_id(path));
    }
    // Without this return the walk would find no targets and put every top-level child on the
    // track list.
    if (length(targets) == 0) return py::make_tuple(s.zorvate_ids, s.track_ids);

    py::set paths;
    for (py::handle item : py::iter(model.attr("named_modules")())) paths.add(unpack(item, 2)[0]);
    py::list missing;
    Py_ssize_t index = 0;
    for (py::handle target : s.targets) {
        // None passes this type check but matches no path, so it ends up among the missing names
        // below.
        if (!target.is_none() && !PyUnicode_Check(target.ptr())) {
            raise_format(PyExc_TypeError, "item %zd of argument \"targets\" must be str, not %s", index,
                         Py_TYPE(target.ptr())->tp_name);
        }
        if (!contains(paths, target)) missing.append(target);
        ++index;
    }
    if (length(missing) > 0) {
        raise(PyExc_ValueError,
              std::string("zorvate_modules names modules this model does not have: ") +
                  py::repr(missing).cast<std::string>() +
                  ". Valid paths come from model.named_modules()");
    }
    s.walk(model, py::str(""));
    return py::make_tuple(s.zorvate_ids, s.track_ids);
}

}  // namespace

void bind_module_selection(py::module_& m) {
    def(m, "build_module_ids", &build_module_ids, py::arg("model"), py::arg("targets"));
}

}  // namespace zx
