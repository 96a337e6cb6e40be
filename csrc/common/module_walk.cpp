/*
 * Provides the cycle guard, type tests, path texts and listed-path lookup that tree walks share.
 * Path counts objects by address. ListedPaths scopes on one list share a heap-allocated Index,
 * found through a thread-local vector and freed with the last scope. A lookup first brings the
 * index's set up to date with the list, or searches the list itself when the index is plain.
 */
#include "common/module_walk.h"

#include <algorithm>
#include <vector>

namespace zx {

py::object attr_or_none(py::handle o, py::handle name) {
    PyObject* value = PyObject_GetAttr(o.ptr(), name.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

namespace walk {

Path::Entry::Entry(Path& path, py::handle o) : path_(path), object_(o.ptr()) { ++path_.depth_[object_]; }

// An object entered twice stays on the path until both entries end: the count goes from 2 to 1,
// and only 0 erases it.
Path::Entry::~Entry() {
    auto it = path_.depth_.find(object_);
    if (--it->second == 0) path_.depth_.erase(it);
}

bool member_readable(py::handle o, py::handle name) {
    try {
        attr_or_none(o, name);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

py::object type_of(py::handle o) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())));
}

bool type_is(py::handle o, py::handle cls) {
    return reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())) == cls.ptr();
}

bool type_is_subclass(py::handle o, py::handle cls) {
    int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object next_depth(py::handle depth) { return concat(depth, py::int_(1)); }

py::object member_path(py::handle name_so_far, py::handle member) {
    return concat(concat(name_so_far, py::str(".")), member);
}

// str(key) lets a number or a text serve as key: 0 and "0" both give "[0]".
py::str index_suffix(py::handle key) { return concat(concat(py::str("["), py::str(key)), py::str("]")); }

py::object index_path(py::handle name_so_far, py::handle key) {
    return concat(concat(concat(name_so_far, py::str("[")), py::str(key)), py::str("]"));
}

struct ListedPaths::Index {
    // Holding a reference keeps the list's address from being reused while find_index compares by
    // it.
    py::object list;
    py::set entries;
    bool plain = true;      // the set does not stand for the list
    Py_ssize_t synced = 0;  // list entries already in `entries`
    size_t scopes = 0;

    // Adds the entries appended since the last test; false when the set
    // cannot stand for the list.
    bool sync() {
        if (plain) return false;
        Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        // Only the new tail is read: with 3 entries synced and 5 in the list, items 3 and 4 are
        // added. This relies on the list only growing by appends.
        for (; synced < n; ++synced) {
            PyObject* item = PyList_GET_ITEM(list.ptr(), synced);
            // A str subclass or other object may define its own equality, which a set lookup could
            // answer differently from the list. One such entry makes the index plain for the rest
            // of its life.
            if (!PyUnicode_CheckExact(item)) {
                plain = true;
                entries = py::set();
                return false;
            }
            if (PySet_Add(entries.ptr(), item) != 0) throw py::error_already_set();
        }
        return true;
    }
};

namespace {
// The indexes of the lists the walks of this thread are running over.
thread_local std::vector<ListedPaths::Index*> t_indexes;

ListedPaths::Index* find_index(py::handle list) {
    for (ListedPaths::Index* index : t_indexes)
        if (index->list.ptr() == list.ptr()) return index;
    return nullptr;
}
}  // namespace

// Only the scope that creates the index decides whether the set is used; `own` has no effect when
// an index for the list already exists.
ListedPaths::ListedPaths(py::handle list, bool own) {
    index_ = find_index(list);
    if (index_ == nullptr) {
        index_ = new Index{py::reinterpret_borrow<py::object>(list), py::set()};
        index_->plain = !(own && PyList_CheckExact(list.ptr()));
        t_indexes.push_back(index_);
    }
    ++index_->scopes;
}

ListedPaths::~ListedPaths() {
    if (--index_->scopes > 0) return;
    t_indexes.erase(std::find(t_indexes.begin(), t_indexes.end(), index_));
    delete index_;
}

bool ListedPaths::contains(py::handle path) {
    // The path's type is checked first, so an unusual path goes to the list without syncing or
    // changing the index.
    if (!PyUnicode_CheckExact(path.ptr()) || !index_->sync()) return zx::contains(index_->list, path);
    int r = PySet_Contains(index_->entries.ptr(), path.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void ListedPaths::hand_out(py::handle list) {
    if (Index* index = find_index(list)) {
        // Nothing sets plain back to false, so outer levels sharing this index also stay with list
        // tests after the call returns.
        index->plain = true;
        index->entries = py::set();
    }
}

}  // namespace walk
}  // namespace zx
