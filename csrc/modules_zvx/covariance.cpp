// Covariance per neuron of one queued batch, its Pearson value on the holder,
// and the cascade-correlation surrogate loss.
#include "modules_zvx/covariance.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/interop.h"
#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "modules_zvx/bindings.h"

namespace zx {

namespace {

const char* const kNanLine = "Covariance contains NaN values.";

at::Tensor population_std(const at::Tensor& x, at::IntArrayRef math_tuple) {
    return at::std(x, math_tuple, std::optional<at::Scalar>(at::Scalar(int64_t(0))), false)
        .clamp(std::optional<at::Scalar>(at::Scalar(1e-08)));
}

// A NaN or infinite covariance cannot score a candidate: report and raise.
[[noreturn]] void reject_covariance(py::handle values) {
    zx::print(kNanLine);
    if (!values.is_none()) {
        py::object name = values.attr("layer_name");
        zx::print(format("For layer: %s", name));
        zx::print(py::str("Try not adding dendrites here with GZV.opts.append_module_ids_to_track(['") +
              py::str(name) + py::str("'])"));
    }
    raise(PyExc_RuntimeError, kNanLine);
}

// Shape of x.mean(math_tuple, keepdim=True); an empty list reduces every axis.
std::vector<int64_t> keepdim_sizes(const at::Tensor& x, at::IntArrayRef math_tuple) {
    std::vector<int64_t> sizes = x.sizes().vec();
    if (sizes.empty()) return sizes;
    if (math_tuple.empty()) std::fill(sizes.begin(), sizes.end(), 1);
    for (int64_t d : math_tuple) sizes[c10::maybe_wrap_dim(d, x.dim())] = 1;
    return sizes;
}

// isnan().any() or isinf().any(), in one reduction: x * 0 is NaN exactly
// where x is NaN or infinite.
bool has_nan_or_inf(const at::Tensor& x) {
    return !std::isfinite((x * 0).sum().item<double>());
}

// The arithmetic of get_current_covariance after its first two settings.
// `normalized` is read here when not given.
at::Tensor covariance_of(bool by_mean, bool running, std::optional<bool> normalized,
                         const at::Tensor& dendrite_outs_clean, const at::Tensor& parent_d_clean,
                         at::IntArrayRef math_tuple, at::IntArrayRef view_tuple, py::handle values,
                         CovarianceMemo* memo) {
    at::Tensor average_parent_d;
    at::Tensor average_dendrite_outs;
    if (running) {
        average_parent_d = tensor_attr(values, "parents_average_d_vector");
        average_dendrite_outs = tensor_attr(values, "prev_dendrite_candidate_average");
    } else {
        bool given = memo != nullptr && memo->parent_mean.defined() &&
                     math_tuple == at::IntArrayRef(memo->parent_mean_dims);
        average_parent_d = given ? memo->parent_mean : parent_d_clean.mean(math_tuple);
        average_dendrite_outs = dendrite_outs_clean.mean(math_tuple);
    }
    at::Tensor dendrite_centre = average_dendrite_outs.view(view_tuple);
    at::Tensor parent_centre = average_parent_d.view(view_tuple);
    at::Tensor centered_dendrites = dendrite_outs_clean - dendrite_centre;
    at::Tensor centered_parent = parent_d_clean - parent_centre;
    at::Tensor product = centered_dendrites * centered_parent;
    at::Tensor covariance = by_mean ? at::mean(product, math_tuple) : at::sum(product, math_tuple);

    at::Tensor parent_std = population_std(parent_d_clean, math_tuple);
    at::Tensor dendrite_std = population_std(dendrite_outs_clean, math_tuple);

    at::Tensor pearson;
    if (!values.is_none()) {
        at::Tensor pearson_num;
        if (!running && parent_centre.sizes() == keepdim_sizes(parent_d_clean, math_tuple) &&
            dendrite_centre.sizes() == keepdim_sizes(dendrite_outs_clean, math_tuple)) {
            // Batch centres in the keepdim shape: the Pearson value's centred
            // copies are the very tensors centred above.
            pearson_num = by_mean ? covariance : product.mean(math_tuple);
        } else {
            at::Tensor parent_mean = parent_d_clean.mean(math_tuple, /*keepdim=*/true);
            at::Tensor dendrite_mean = dendrite_outs_clean.mean(math_tuple, /*keepdim=*/true);
            at::Tensor parent_centered = parent_d_clean - parent_mean;
            at::Tensor dendrite_centered = dendrite_outs_clean - dendrite_mean;
            pearson_num = (dendrite_centered * parent_centered).mean(math_tuple);
        }
        // A fresh tensor with storage of its own, as detach().clone() gives.
        pearson = (pearson_num / (parent_std * dendrite_std)).detach();
        values.attr("current_batch_pearson") = wrap(pearson);
    }

    bool normalize = normalized ? *normalized : opt_flag("get_normalized_covariance");
    if (normalize) covariance = covariance / parent_std;
    covariance = covariance.detach();

    if (has_nan_or_inf(covariance)) reject_covariance(values);
    if (memo != nullptr && !running && pearson.defined()) {
        *memo = {true, by_mean, normalize, covariance.clone(), pearson.clone()};
    }
    return covariance;
}

}  // namespace

at::Tensor get_current_covariance(const at::Tensor& dendrite_outs,
                                  const at::Tensor& new_neuron_error, at::IntArrayRef math_tuple,
                                  at::IntArrayRef view_tuple, py::handle values,
                                  CovarianceMemo* memo) {
    bool by_mean = opt_flag("get_correlations_by_mean");
    at::Tensor dendrite_outs_clean = read_only_copy(dendrite_outs);
    at::Tensor parent_d_clean = read_only_copy(new_neuron_error);
    bool running = opt_flag("get_running_average_zx");

    if (memo != nullptr && memo->valid) {
        memo->valid = false;  // reused at most once
        if (!running && by_mean == memo->by_mean && !values.is_none()) {
            bool normalized = opt_flag("get_normalized_covariance");
            if (normalized == memo->normalized) {
                // The memo's own copies, handed out once.
                values.attr("current_batch_pearson") = wrap(std::move(memo->pearson));
                return std::move(memo->covariance);
            }
            return covariance_of(by_mean, running, normalized, dendrite_outs_clean,
                                 parent_d_clean, math_tuple, view_tuple, values, nullptr);
        }
        return covariance_of(by_mean, running, std::nullopt, dendrite_outs_clean, parent_d_clean,
                             math_tuple, view_tuple, values, nullptr);
    }
    return covariance_of(by_mean, running, std::nullopt, dendrite_outs_clean, parent_d_clean,
                         math_tuple, view_tuple, values, memo);
}

at::Tensor covariance_loss(const at::Tensor& current_cov, const at::Tensor& error,
                           const at::Tensor& average_error, const at::Tensor& output) {
    return ((-output) * current_cov.sign()) * (error - average_error);
}

void bind_covariance(py::module_& m) {
    def(m, "get_current_covariance",
        [](py::object dendrite_outs, py::object new_neuron_error, py::object math_tuple,
           py::object view_tuple, py::object values) {
            std::vector<int64_t> math = dims(math_tuple);
            std::vector<int64_t> view = dims(view_tuple);
            return wrap(get_current_covariance(tensor(dendrite_outs), tensor(new_neuron_error),
                                               math, view, values));
        },
        py::arg("dendrite_outs"), py::arg("new_neuron_error"), py::arg("math_tuple"),
        py::arg("view_tuple"), py::arg("values") = py::none());
    def(m, "covariance_loss",
        [](py::object current_cov, py::object error, py::object average_error, py::object output) {
            return wrap(covariance_loss(tensor(current_cov), tensor(error), tensor(average_error),
                                        tensor(output)));
        },
        py::arg("current_cov"), py::arg("error"), py::arg("average_error"), py::arg("output"));
}

}  // namespace zx
