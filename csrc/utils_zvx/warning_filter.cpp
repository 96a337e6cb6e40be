// add_future_warning / remove_future_warning: an entry at the front of the
// warnings filter list that silences every warning while a load runs.
#include "utils_zvx/warning_filter.h"

#include "common/py_utils.h"
#include "utils_zvx/bindings.h"

namespace zx {

namespace {

py::object filter_list() { return global("warnings").attr("filters"); }

// The interpreter caches filter decisions per version of the list: bump it
// after every change, as warnings.filterwarnings does.
void filters_changed() {
    py::object bump = attr_or_none(global("warnings"), "_filters_mutated");
    if (!bump.is_none()) bump();
}

void add_future_warning() {
    py::tuple entry = py::make_tuple("ignore", py::none(), py::handle(PyExc_Warning), py::none(), 0);
    filter_list().attr("insert")(0, entry);
    filters_changed();
}

void remove_future_warning() {
    py::object filters = filter_list();
    if (PySequence_DelItem(filters.ptr(), 0) != 0) throw py::error_already_set();
    filters_changed();
}

}  // namespace

py::list filter_snapshot() {
    return py::reinterpret_borrow<py::list>(steal(PySequence_List(filter_list().ptr())));
}

void restore_filters(py::handle saved) {
    py::object filters = filter_list();
    Py_ssize_t n = length(saved);
    bool same = length(filters) == n;
    for (Py_ssize_t i = 0; same && i < n; ++i) {
        same = get_item(filters, i).ptr() == PyList_GET_ITEM(saved.ptr(), i);
    }
    if (same) return;
    if (PySequence_SetSlice(filters.ptr(), 0, PY_SSIZE_T_MAX, saved.ptr()) != 0)
        throw py::error_already_set();
    filters_changed();
}

void bind_warning_filter(py::module_& m) {
    def(m, "add_future_warning", &add_future_warning);
    def(m, "remove_future_warning", &remove_future_warning);
}

}  // namespace zx
