// The EMA's weights lent to the live model while it is scored, and the live
// weights put back afterwards. All writes are in-place copies into the live
// model; the EMA model is only read.
#include <ATen/ATen.h>

#include <string>
#include <utility>
#include <vector>

#include "common/interop.h"
#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "integrations_yolo/bindings.h"

namespace zx {

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

py::object name_of(py::handle named_item) { return py::reinterpret_borrow<py::tuple>(named_item)[0]; }

py::set ema_weight_keys(py::object model) {
    py::set keys;
    for (py::handle named : py::iter(model.attr("named_parameters")())) keys.add(name_of(named));
    for (py::handle named : py::iter(model.attr("named_buffers")())) {
        py::object name = name_of(named);
        std::string text = py::str(name);
        if (ends_with(text, "running_mean") || ends_with(text, "running_var")) keys.add(name);
    }
    return keys;
}

py::object lookup(py::handle state, py::handle key) { return get_item(state, key); }

using SwapPair = std::pair<py::object, std::pair<at::Tensor, at::Tensor>>;  // key, (live, ema)

// Every key and shape checked before the first copy, so that a mismatch leaves
// the live model as it was.
std::vector<SwapPair> checked_pairs(py::handle live, py::handle ema, py::handle keys) {
    std::vector<SwapPair> pairs;
    for (py::handle key : py::iter(keys)) {
        py::object live_value = lookup(live, key);
        py::object ema_value = lookup(ema, key);
        at::Tensor to = tensor(live_value);
        at::Tensor from = tensor(ema_value);
        if (to.sizes() != from.sizes())
            raise_format(PyExc_RuntimeError,
                         "cannot swap in the EMA weights: %R has shape %S in the EMA model "
                         "and %S in the live model",
                         key.ptr(), ema_value.attr("shape").ptr(), live_value.attr("shape").ptr());
        pairs.push_back({py::reinterpret_borrow<py::object>(key), {to, from}});
    }
    return pairs;
}

// The EMA tensors copied into the live ones, all or nothing: every live tensor
// is saved first, and when a copy fails those already overwritten get their
// saved values back before the error leaves.
void copy_all_or_nothing(std::vector<SwapPair>& pairs, std::vector<at::Tensor>& saved) {
    python_errors([&] {
        at::NoGradGuard no_grad;
        for (auto& pair : pairs) saved.push_back(pair.second.first.clone());
        size_t copied = 0;
        try {
            for (; copied < pairs.size(); ++copied) pairs[copied].second.first.copy_(pairs[copied].second.second);
        } catch (...) {
            for (size_t i = 0; i < copied; ++i) pairs[i].second.first.copy_(saved[i]);
            throw;
        }
    });
}

py::dict swap_in_ema_weights(py::object trainer) {
    py::object live = trainer.attr("model").attr("state_dict")();
    py::object ema = trainer.attr("ema").attr("ema").attr("state_dict")();
    py::object keys = global("ema_weight_keys")(trainer.attr("model"));
    std::vector<SwapPair> pairs = checked_pairs(live, ema, keys);
    std::vector<at::Tensor> saved_tensors;
    copy_all_or_nothing(pairs, saved_tensors);
    py::dict saved;
    for (size_t i = 0; i < pairs.size(); ++i) saved[pairs[i].first] = wrap(saved_tensors[i]);
    return saved;
}

void restore_live_weights(py::object trainer, py::object saved) {
    require_exact(saved, &PyDict_Type, "saved");
    py::object live = trainer.attr("model").attr("state_dict")();
    py::object items = saved.attr("items")();
    for (py::handle item : py::iter(items)) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        at::Tensor to = tensor(lookup(live, pair[0]));
        at::Tensor from = tensor(pair[1]);
        python_errors([&] {
            at::NoGradGuard no_grad;
            to.copy_(from);
        });
    }
}

}  // namespace

void bind_ema_swap(py::module_& m) {
    def(m, "ema_weight_keys", &ema_weight_keys, py::arg("model"));
    // Both run with gradient recording off, wrapped as torch.no_grad() wraps a function.
    py::object no_grad = global("torch").attr("no_grad");
    m.def("swap_in_ema_weights", &swap_in_ema_weights, py::arg("trainer"));
    m.attr("swap_in_ema_weights") = no_grad()(m.attr("swap_in_ema_weights"));
    m.def("restore_live_weights", &restore_live_weights, py::arg("trainer"), py::arg("saved"));
    m.attr("restore_live_weights") = no_grad()(m.attr("restore_live_weights"));
}

}  // namespace zx
