// zx_count_params: parameter elements of a network, each storage start once.
#include <cstdint>
#include <unordered_map>

#include "common/interop.h"
#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "common/unpack.h"
#include "utils_zvx/bindings.h"

namespace zx {

namespace {

int64_t as_int64(py::handle o) {
    long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object zx_count_params(py::object net) {
    py::object pairs;
    if (opt_flag("get_count_training_params")) {
        pairs = net.attr("named_parameters")();
    } else {
        py::object copy = global("UZV").attr("deep_copy_zvn")(net);
        py::object cleaned = global("clean_net")(copy);
        pairs = steal(PySequence_List(cleaned.attr("named_parameters")().ptr()));
    }
    py::str skipped("parent_module");
    // Storage start -> element count of the last parameter met there.
    std::unordered_map<std::uintptr_t, py::object> counts;
    for (py::handle item : py::iter(pairs)) {
        std::vector<py::object> pair = unpack(item, 2);
        int inside = PySequence_Contains(pair[0].ptr(), skipped.ptr());
        if (inside < 0) throw py::error_already_set();
        if (inside == 1) continue;
        py::handle parameter = pair[1];
        std::uintptr_t start;
        py::object numel;
        if (plain_tensor(parameter)) {
            at::Tensor t = tensor(parameter);
            start = reinterpret_cast<std::uintptr_t>(t.data_ptr());
            numel = py::int_(t.numel());
        } else {
            start = static_cast<std::uintptr_t>(as_int64(parameter.attr("data_ptr")()));
            numel = parameter.attr("numel")();
        }
        counts[start] = numel;
    }
    py::object total = py::int_(0);
    for (auto& entry : counts) total = steal(PyNumber_Add(total.ptr(), entry.second.ptr()));
    return total;
}

}  // namespace

void bind_param_count(py::module_& m) { def(m, "zx_count_params", &zx_count_params, py::arg("net")); }

}  // namespace zx
