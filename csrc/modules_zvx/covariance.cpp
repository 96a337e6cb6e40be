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
        zx::print(format("Try not adding dendrites here with GZV.opts.append_module_ids_to_track(['%s'])",
                         py::make_tuple(name)));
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

// Number of elements a reduction over math_tuple sums per kept position.
int64_t reduced_count(const at::Tensor& x, at::IntArrayRef math_tuple) {
    if (math_tuple.empty()) return x.numel();
    int64_t n = 1;
    for (int64_t d : math_tuple) n *= x.size(d);
    return n;
}

// Whether a reduced tensor viewed with view_tuple has the keepdim shape, so
// that it centres x position by position.
bool view_is_keepdim(const at::Tensor& x, at::IntArrayRef math_tuple, at::IntArrayRef view_tuple) {
    std::vector<int64_t> keep = keepdim_sizes(x, math_tuple);
    if (view_tuple.size() != keep.size()) return false;
    int64_t numel = 1, known = 1, inferred = -1;
    for (size_t i = 0; i < keep.size(); ++i) {
        numel *= keep[i];
        if (view_tuple[i] == -1) {
            if (inferred >= 0) return false;
            inferred = int64_t(i);
        } else {
            if (view_tuple[i] != keep[i]) return false;
            known *= view_tuple[i];
        }
    }
    return inferred < 0 || (known != 0 && keep[inferred] * known == numel);
}

// Pure arithmetic, no Python object touched.
BatchStats batch_stats(const at::Tensor& x, at::IntArrayRef math_tuple) {
    const int64_t n = reduced_count(x, math_tuple);
    BatchStats s;
    s.sum = at::sum(x, math_tuple);
    s.mean = s.sum / n;
    s.centred = x - s.mean.view(keepdim_sizes(x, math_tuple));
    // std(correction=0) from the centred copy: sqrt(sum(c * c) / n).
    s.deviation = at::sqrt(at::sum(s.centred * s.centred, math_tuple) / n).clamp_min(1e-08);
    return s;
}

// The last error's statistics, while that error is unchanged (same storage,
// layout and version). Read and written with the GIL held.
struct ErrorCache {
    at::Tensor source;  // keeps the storage alive, so its address is not reused
    int64_t version = 0;
    std::vector<int64_t> math;
    BatchStats stats;

    bool holds(const at::Tensor& e, at::IntArrayRef math_tuple) const {
        return source.defined() && math_tuple == at::IntArrayRef(math) &&
               e.layout() == at::kStrided && e.has_storage() && !e.is_inference() &&
               e.storage().is_alias_of(source.storage()) &&
               e.storage_offset() == source.storage_offset() && e.sizes() == source.sizes() &&
               e.strides() == source.strides() && e.scalar_type() == source.scalar_type() &&
               e._version() == version;
    }
};

ErrorCache& error_cache() {
    static auto* cache = new ErrorCache();
    return *cache;
}

// What the arithmetic gives before the settings read afterwards apply.
struct CovarianceParts {
    at::Tensor covariance;  // per neuron, not yet normalized
    at::Tensor parent_std;  // the error's population deviation
    at::Tensor pearson;     // undefined without a holder
};

// The arithmetic of get_current_covariance after its first two settings, for
// any shapes: the formulas as written.
CovarianceParts covariance_general(bool by_mean, bool running, const at::Tensor& dendrite_outs_clean,
                                   const at::Tensor& parent_d_clean, at::IntArrayRef math_tuple,
                                   at::IntArrayRef view_tuple, py::handle values) {
    at::Tensor average_parent_d;
    at::Tensor average_dendrite_outs;
    if (running) {
        average_parent_d = tensor_attr(values, "parents_average_d_vector");
        average_dendrite_outs = tensor_attr(values, "prev_dendrite_candidate_average");
    } else {
        average_parent_d = parent_d_clean.mean(math_tuple);
        average_dendrite_outs = dendrite_outs_clean.mean(math_tuple);
    }
    at::Tensor centered_dendrites = dendrite_outs_clean - average_dendrite_outs.view(view_tuple);
    at::Tensor centered_parent = parent_d_clean - average_parent_d.view(view_tuple);
    at::Tensor product = centered_dendrites * centered_parent;
    CovarianceParts parts;
    parts.covariance = by_mean ? at::mean(product, math_tuple) : at::sum(product, math_tuple);

    parts.parent_std = population_std(parent_d_clean, math_tuple);
    at::Tensor dendrite_std = population_std(dendrite_outs_clean, math_tuple);
    if (!values.is_none()) {
        at::Tensor parent_centered = parent_d_clean - parent_d_clean.mean(math_tuple, true);
        at::Tensor dendrite_centered = dendrite_outs_clean - dendrite_outs_clean.mean(math_tuple, true);
        at::Tensor pearson_num = (dendrite_centered * parent_centered).mean(math_tuple);
        parts.pearson = pearson_num / (parts.parent_std * dendrite_std);
    }
    return parts;
}

// Whether the batch centres broadcast position by position over both inputs.
bool centres_by_position(const at::Tensor& dendrite_outs_clean, const at::Tensor& parent_d_clean,
                         at::IntArrayRef math_tuple, at::IntArrayRef view_tuple) {
    return dendrite_outs_clean.sizes() == parent_d_clean.sizes() &&
           view_is_keepdim(parent_d_clean, math_tuple, view_tuple);
}

// Keeps the error's statistics for the next call with the same error (only
// the training step's queued errors are shared between calls).
void remember_error_stats(ErrorCache& cache, const at::Tensor& parent_d_clean,
                          at::IntArrayRef math_tuple, const BatchStats& error) {
    if (parent_d_clean.layout() != at::kStrided || !parent_d_clean.has_storage() ||
        parent_d_clean.is_inference())
        return;
    cache.source = parent_d_clean;
    cache.version = parent_d_clean._version();
    cache.math = math_tuple.vec();
    cache.stats = error;
}

// Centred copies serve the covariance, both deviations and the Pearson
// numerator; the error's statistics come from the cache when it holds them.
CovarianceParts covariance_by_position(bool by_mean, bool running,
                                       const at::Tensor& dendrite_outs_clean,
                                       const at::Tensor& parent_d_clean,
                                       at::IntArrayRef math_tuple, at::IntArrayRef view_tuple,
                                       py::handle values, CovarianceMemo* memo) {
    const bool with_pearson = !values.is_none();
    at::Tensor parent_centre, dendrite_centre;
    if (running) {
        parent_centre = tensor_attr(values, "parents_average_d_vector");
        dendrite_centre = tensor_attr(values, "prev_dendrite_candidate_average");
    }
    ErrorCache& cache = error_cache();
    const bool cached = memo != nullptr && cache.holds(parent_d_clean, math_tuple);
    BatchStats error = cached ? cache.stats : BatchStats();
    BatchStats output;
    CovarianceParts parts;
    without_gil([&] {
        if (!cached) error = batch_stats(parent_d_clean, math_tuple);
        output = batch_stats(dendrite_outs_clean, math_tuple);
        const int64_t n = reduced_count(parent_d_clean, math_tuple);
        at::Tensor batch_product = output.centred * error.centred;
        at::Tensor product = running ? (dendrite_outs_clean - dendrite_centre.view(view_tuple)) *
                                           (parent_d_clean - parent_centre.view(view_tuple))
                                     : batch_product;
        at::Tensor covariance_sum = at::sum(product, math_tuple);
        parts.covariance = by_mean ? covariance_sum / n : covariance_sum;
        if (with_pearson) {
            at::Tensor pearson_num =
                running ? at::mean(batch_product, math_tuple) : covariance_sum / n;
            parts.pearson = pearson_num / (error.deviation * output.deviation);
        }
    });
    if (memo != nullptr && !cached) remember_error_stats(cache, parent_d_clean, math_tuple, error);
    parts.parent_std = error.deviation;
    if (memo != nullptr) {
        memo->error = error;
        memo->output_mean = output.mean;
    }
    return parts;
}

// The holder's Pearson value, the normalization, the NaN check and the memo.
// `normalized` is read here when not given.
at::Tensor finish_covariance(CovarianceParts parts, bool by_mean, bool running,
                             std::optional<bool> normalized, py::handle values,
                             CovarianceMemo* memo) {
    // A fresh tensor with storage of its own, as detach().clone() gives.
    if (!values.is_none()) values.attr("current_batch_pearson") = wrap(parts.pearson.detach());

    bool normalize = normalized ? *normalized : opt_flag("get_normalized_covariance");
    at::Tensor covariance = parts.covariance;
    if (normalize) covariance = covariance / parts.parent_std;
    covariance = covariance.detach();

    if (has_nan_or_inf(covariance)) reject_covariance(values);
    if (memo != nullptr && !running && parts.pearson.defined()) {
        memo->valid = true;
        memo->by_mean = by_mean;
        memo->normalized = normalize;
        memo->covariance = covariance.clone();
        memo->pearson = parts.pearson.detach().clone();
    }
    return covariance;
}

// The arithmetic of get_current_covariance after its first two settings.
at::Tensor covariance_of(bool by_mean, bool running, std::optional<bool> normalized,
                         const at::Tensor& dendrite_outs_clean, const at::Tensor& parent_d_clean,
                         at::IntArrayRef math_tuple, at::IntArrayRef view_tuple, py::handle values,
                         CovarianceMemo* memo) {
    CovarianceParts parts =
        centres_by_position(dendrite_outs_clean, parent_d_clean, math_tuple, view_tuple)
            ? covariance_by_position(by_mean, running, dendrite_outs_clean, parent_d_clean,
                                     math_tuple, view_tuple, values, memo)
            : covariance_general(by_mean, running, dendrite_outs_clean, parent_d_clean,
                                 math_tuple, view_tuple, values);
    return finish_covariance(std::move(parts), by_mean, running, normalized, values, memo);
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
