// zx_count_params: parameter elements of a network, each storage start once.
#include <cstdint>
#include <unordered_map>
#include <vector>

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

// The (name, parameter) pairs counted: the caller's training form, or the
// inference form that clean_net makes of a copy.
py::object counted_pairs(py::handle net) {
    if (opt_flag("get_count_training_params")) return net.attr("named_parameters")();
    py::object copy = global("UZV").attr("deep_copy_zvn")(net);
    py::object cleaned = global("clean_net")(copy);
    return steal(PySequence_List(cleaned.attr("named_parameters")().ptr()));
}

struct Extent {
    std::uintptr_t start;
    py::object numel;
};

Extent extent_of(py::handle parameter) {
    if (plain_tensor(parameter)) {
        at::Tensor t = tensor(parameter);
        return {reinterpret_cast<std::uintptr_t>(t.data_ptr()), py::int_(t.numel())};
    }
    return {static_cast<std::uintptr_t>(as_int64(parameter.attr("data_ptr")())),
            parameter.attr("numel")()};
}

py::object zx_count_params(py::object net) {
    py::object pairs = counted_pairs(net);
    py::str skipped("parent_module");
    // Storage start -> element count of the last parameter met there.
    std::unordered_map<std::uintptr_t, py::object> counts;
    // Parameters without storage (meta tensors, empty ones) all report address 0
    // and share nothing: each counts on its own.
    std::vector<py::object> storageless;
    for (py::handle item : py::iter(pairs)) {
        std::vector<py::object> pair = unpack(item, 2);
        if (contains(pair[0], skipped)) continue;
        Extent extent = extent_of(pair[1]);
        if (extent.start == 0)
            storageless.push_back(std::move(extent.numel));
        else
            counts[extent.start] = std::move(extent.numel);
    }
    py::object total = py::int_(0);
    for (auto& entry : counts) total = concat(total, entry.second);
    for (auto& numel : storageless) total = concat(total, numel);
    return total;
}

}  // namespace

void bind_param_count(py::module_& m) { def(m, "zx_count_params", &zx_count_params, py::arg("net")); }

}  // namespace zx
