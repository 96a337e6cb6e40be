// What the walks of a module tree share: the path of objects being walked (the
// cycle guard), the one member-probe rule, member reads, the type tests, path
// texts and the list of visited paths with constant-time membership.
#pragma once
#include <pybind11/pybind11.h>

#include <unordered_map>

#include "common/py_utils.h"

namespace zx {

// getattr(o, name, None) for a name object (as read from __dir__): an
// AttributeError gives None, any other error propagates.
py::object attr_or_none(py::handle o, py::handle name);

namespace walk {

// The objects on one walk's current path, with constant-time membership: an
// object met again below itself closes a cycle. Each walk keeps its own
// thread_local Path, so walks nested in one another do not see each other.
class Path {
public:
    bool contains(py::handle o) const { return depth_.count(o.ptr()) != 0; }

    // o on the path for the entry's lifetime.
    class Entry {
    public:
        Entry(Path& path, py::handle o);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        Path& path_;
        PyObject* object_;
    };

private:
    // Object -> how many times it is on the path.
    std::unordered_map<PyObject*, size_t> depth_;
};

// One level of a walk: the depth guard (RecursiveCall), then o on the path.
class Frame {
public:
    Frame(Path& path, py::handle o, const char* where) : guard_(where), entry_(path, o) {}

private:
    RecursiveCall guard_;
    Path::Entry entry_;
};

// The probe rule every walk applies before it looks at a member: whether
// getattr(o, name, None) can be read. True when it reads or raises
// AttributeError; false when it raises another Exception (a name that is not
// text included); a BaseException that is not an Exception (KeyboardInterrupt,
// SystemExit) propagates. The value read is dropped: callers read again.
bool member_readable(py::handle o, py::handle name);

// type(o) and its tests. These look at the type itself, not at o.__class__
// as isinstance would.
py::object type_of(py::handle o);
// type(o) is cls
bool type_is(py::handle o, py::handle cls);
// issubclass(type(o), cls); cls may be a tuple of classes.
bool type_is_subclass(py::handle o, py::handle cls);

// depth + 1
py::object next_depth(py::handle depth);
// name_so_far + "." + member
py::object member_path(py::handle name_so_far, py::handle member);
// "[" + str(key) + "]"
py::str index_suffix(py::handle key);
// name_so_far + "[" + str(key) + "]"
py::object index_path(py::handle name_so_far, py::handle key);

// The list of paths a walk has listed (a list callers see), with a side set
// of its entries so that `path in list` takes constant time. One index per
// list object while a walk over it runs: every level of the walk opens a
// ListedPaths on the list it was given and shares the outermost one's index.
//
// The set stands for the list only while nothing but the walk itself can
// change it: the list must be the walk's own new one (`own`), and stays so
// until it is handed to other code (a replaced module global, see hand_out).
// Otherwise, and for an entry or path that is not exactly a str, the test is
// a plain `path in list`.
class ListedPaths {
public:
    explicit ListedPaths(py::handle list, bool own = false);
    ~ListedPaths();
    ListedPaths(const ListedPaths&) = delete;
    ListedPaths& operator=(const ListedPaths&) = delete;

    // path in list
    bool contains(py::handle path);
    // The list goes to code that may change it: plain tests from now on.
    static void hand_out(py::handle list);

    struct Index;  // module_walk.cpp

private:
    Index* index_;
};

// The module global `name` called with a walk's arguments, the list of listed
// paths last, or `direct` while the global is still the original binding.
template <typename Direct>
py::object call_walk(const char* name, Direct&& direct, py::handle net, py::handle depth,
                     py::handle path, py::handle listed) {
    py::object fn = global(name);
    if (is_original(name, fn)) return py::object(direct());
    ListedPaths::hand_out(listed);
    return fn(net, depth, path, listed);
}

}  // namespace walk
}  // namespace zx
