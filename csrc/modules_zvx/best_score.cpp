// Best score per neuron of a candidate holder and the improvement margins by
// which a rise counts as progress.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "common/interop.h"
#include "common/py_utils.h"
#include "common/tensor_utils.h"
#include "common/unpack.h"
#include "modules_zvx/bindings.h"

namespace zx {

namespace {

// Decides whether a candidate's latest correlations count as progress and records the outcome on
// its holder. check_new_best_score folds the absolute correlations into best_score, then asks
// dendrite_score_beats_current_best whether that has risen far enough above previous_best_score.
// The reference moves only when a rise is accepted, so small gains add up in best_score until they
// clear the margins. Both helpers are looked up as module globals first, so a replacement
// installed there is the one that runs.
const char* const kNewBestDoc = R"(
    This function checks if the new correlation is better than the previous best
    and returns the updated best score and indexes of best scores
    )";

const char* const kBeatsDoc = R"(
    Returns if any neurons new score is better than the old score by the required percentage and raw amount.
    Tries fast GPU version first, falls back to CPU-synchronized version on timeout.
    )";

std::pair<at::Tensor, at::Tensor> new_best(py::handle saved_values) {
    at::Tensor temp_abs =
        tensor_attr(saved_values, "prev_dendrite_candidate_correlation").detach().clone().abs();
    // Row 0 holds the old best and row 1 the new absolute correlation, so the index of the maximum
    // doubles as a mask of neurons that took the new value. Best [0.5, 0.2] with correlations
    // [-0.6, 0.1] gives scores [0.6, 0.2] and indices [1, 0].
    at::Tensor stacked =
        at::cat({tensor_attr(saved_values, "best_score").unsqueeze(0), temp_abs.unsqueeze(0)}, 0);
    auto [best_score, best_indices] = at::max(stacked, 0);
    return {best_score, best_indices};
}

// `a op b` on Python objects: through ATen when a is a plain tensor and b a
// plain tensor or a number, otherwise through Python's own operator.
enum class Op { mul, sub, gt, bit_and };

py::object binary(Op op, py::handle a, py::handle b) {
    if (plain_tensor(a)) {
        at::Tensor x = tensor(a);
        if (plain_tensor(b)) {
            at::Tensor y = tensor(b);
            switch (op) {
                case Op::mul: return wrap(x * y);
                case Op::sub: return wrap(x - y);
                case Op::gt: return wrap(x > y);
                case Op::bit_and: return wrap(x & y);
            }
        }
        if (std::optional<at::Scalar> y = py_number(b)) {
            switch (op) {
                case Op::mul: return wrap(x * *y);
                case Op::sub: return wrap(x - *y);
                case Op::gt: return wrap(x > *y);
                case Op::bit_and: return wrap(x & *y);
            }
        }
    }
    // Reached when a is not a plain tensor, or b is neither a plain tensor nor a number; Python's
    // dispatch then honours whatever operators those objects define.
    PyObject* r = nullptr;
    switch (op) {
        case Op::mul: r = PyNumber_Multiply(a.ptr(), b.ptr()); break;
        case Op::sub: r = PyNumber_Subtract(a.ptr(), b.ptr()); break;
        case Op::gt: r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT); break;
        case Op::bit_and: r = PyNumber_And(a.ptr(), b.ptr()); break;
    }
    return steal(r);
}

py::object any(py::handle t) {
    if (plain_tensor(t)) return wrap(tensor(t).any());
    return t.attr("any")();
}

// new_score * (1.0 - p) > old_score, with p read now.
py::object percentage_check(py::handle new_score, py::handle old_score) {
    // A threshold of 0.1 gives a factor of 0.9: against an old score of 0.85, a new 1.0 passes
    // (0.9 > 0.85) and a new 0.9 does not (0.81). The comparison is strict, so with a zero
    // threshold an equal score is no improvement.
    py::object factor = py::float_(1.0) - opt("get_zvn_improvement_threshold");
    return binary(Op::gt, binary(Op::mul, new_score, factor), old_score);
}

// new_score - r > old_score, with r read now.
py::object raw_check(py::handle new_score, py::handle old_score) {
    // This margin is absolute: with 0.01, a rise from 0.5 to 0.505 fails, because 0.495 is not
    // above 0.5.
    py::object raw = opt("get_zvn_improvement_threshold_raw");
    return binary(Op::gt, binary(Op::sub, new_score, raw), old_score);
}

bool mentions_accelerator_failure(py::handle exc) {
    std::string text = py::str(exc);
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // plain char can yield for non-ASCII text.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The second word is needed because CUDA's own text says "the launch timed out", which does
    // not contain "timeout".
    return text.find("timeout") != std::string::npos || text.find("launch") != std::string::npos;
}

py::object dendrite_score_beats_current_best(py::handle new_score, py::handle old_score) {
    try {
        return python_errors([&] {
            py::object percentage = percentage_check(new_score, old_score);
            // The masks are combined per neuron before any(), so a single neuron has to clear both
            // margins; one neuron passing the percentage and another passing the raw amount is not
            // enough.
            return any(binary(Op::bit_and, percentage, raw_check(new_score, old_score)));
        });
    } catch (py::error_already_set& e) {
        py::object cuda_error = global("torch").attr("cuda").attr("CudaError");
        // Two filters guard the retry: first the exception type, then its message. An error that
        // fails either one is rethrown unchanged.
        if (!e.matches(cuda_error) && !e.matches(PyExc_RuntimeError)) throw;
        if (!mentions_accelerator_failure(e.value())) throw;
        zx::print("Warning: GPU timeout detected in dendrite_score_beats_current_best, falling back to "
              "CPU-synchronized check");
        // Both comparisons stay on the device; only the combined mask is moved.
        return python_errors([&] {
            // Both checks are computed afresh, thresholds included. This path gives back a Python
            // value where the first gives a tensor, and check_new_best_score accepts either
            // through truthy.
            py::object percentage = percentage_check(new_score, old_score);
            py::object raw = raw_check(new_score, old_score);
            py::object combined = binary(Op::bit_and, percentage, raw);
            if (plain_tensor(combined))
                return py::object(py::bool_(tensor(combined).cpu().any().is_nonzero()));
            return py::object(combined.attr("cpu")().attr("any")().attr("item")());
        });
    }
}

// `holder.name += increment`, in place and rebound as Python's += does.
void add_in_place(py::handle holder, const char* name, const at::Tensor& increment) {
    py::object target = holder.attr(name);
    // The existing tensor is changed, so other references to it see the new counts too.
    tensor(target).add_(increment);
    holder.attr(name) = target;
}

// format(value, spec), as an f-string field applies it.
py::str formatted(py::handle value, const char* spec) {
    PyObject* r = PyObject_Format(value.ptr(), py::str(spec).ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

void print_improvement(py::handle saved_values, const at::Tensor& best_score,
                       const at::Tensor& previous_best_score, py::handle initialized) {
    at::Tensor score_delta = best_score - previous_best_score;
    // Picks the neuron with the largest absolute change, as an index into the flattened scores.
    // Best [0.6, 0.2] against previous [0.5, 0.2] reports neuron 0, from 0.5 to 0.6.
    int64_t index = score_delta.abs().flatten().argmax().item<int64_t>();
    // The "d" format below refuses a float, hence the conversion to int.
    py::object count = global("int")(item(tensor(initialized)));
    py::str from = formatted(item(previous_best_score.flatten()[index]), ".16f");
    py::str to = formatted(item(best_score.flatten()[index]), ".16f");
    py::object name = saved_values.attr("layer_name");
    py::str initialized_count = formatted(count, "d");
    zx::print(format("Score from %s to %s for %s with initialized %s",
                     py::make_tuple(from, to, name, initialized_count)));
}

void check_new_best_score(py::handle saved_values) {
    at::Tensor new_best_score;
    at::Tensor best_indices;
    py::object new_best_fn = global("new_best");
    if (is_original("new_best", new_best_fn)) {
        std::tie(new_best_score, best_indices) = new_best(saved_values);
    } else {
        std::vector<py::object> r = unpack(new_best_fn(saved_values), 2);
        new_best_score = tensor(r[0]);
        best_indices = tensor(r[1]);
    }

    // Has to be computed before best_score is overwritten below, or no neuron would appear to have
    // risen.
    at::Tensor any_improvement = new_best_score > tensor_attr(saved_values, "best_score");
    if (any_improvement.any().is_nonzero())
        add_in_place(saved_values, "nodes_improved_any", best_indices);
    // Happens whether or not the rise is accepted later, and in place, so the best_score object
    // fetched next already carries the new values.
    tensor_attr(saved_values, "best_score").copy_(new_best_score);

    py::object best_obj = saved_values.attr("best_score");
    py::object previous_obj = saved_values.attr("previous_best_score");
    py::object beats_fn = global("dendrite_score_beats_current_best");
    py::object beat_best = is_original("dendrite_score_beats_current_best", beats_fn)
                               ? dendrite_score_beats_current_best(best_obj, previous_obj)
                               : beats_fn(best_obj, previous_obj);
    // While initialized is 0 a score is accepted whatever the margins say.
    bool accepted = truthy(beat_best) ||
                    eq(item(tensor_attr(saved_values, "initialized")), py::int_(0));
    // previous_best_score stays put on this exit. With a 0.1 percentage margin, no raw margin and
    // a reference of 0.5, a best of 0.53 is refused (0.477), but a later 0.57 is accepted (0.513).
    if (!accepted) return;

    at::Tensor best_score = tensor(best_obj);
    at::Tensor previous_best_score = tensor(previous_obj);
    at::Tensor flag = tensor_attr(saved_values, "best_score_improved_this_epoch");
    // Prints for the first acceptance since the flag was last zero. It must run before the flag is
    // set and before previous_best_score is raised, since the message shows the difference between
    // the two scores.
    if (flag.select(0, 0).eq(0).is_nonzero() && opt_flag("get_verbose"))
        print_improvement(saved_values, best_score, previous_best_score,
                          saved_values.attr("initialized"));
    flag.select(0, 0).copy_(at::scalar_tensor(1, at::TensorOptions().dtype(at::kLong)));
    tensor_attr(saved_values, "indexes_of_best").copy_(best_indices);
    add_in_place(saved_values, "nodes_best_improved_this_epoch",
                 tensor_attr(saved_values, "indexes_of_best"));
    // All neurons move their reference once any one of them clears the margins, and the
    // elementwise maximum keeps a reference from falling.
    previous_best_score.copy_(at::max(best_score, previous_best_score).detach());
    at::Tensor best_pearson = tensor_attr(saved_values, "best_pearson_correlation");
    // Each neuron keeps its largest absolute Pearson value, taken independently of which neuron
    // raised the score, but only on accepted calls.
    best_pearson.copy_(
        at::max(best_pearson, tensor_attr(saved_values, "prev_dendrite_candidate_pearson").abs())
            .detach());
}

}  // namespace

void bind_best_score(py::module_& m) {
    // A replacement has to return the same pair, scores then indices, because check_new_best_score
    // unpacks two items in that order.
    def(m, "new_best",
        [](py::object saved_values) {
            auto [best_score, best_indices] = new_best(saved_values);
            return py::make_tuple(wrap(best_score), wrap(best_indices));
        },
        kNewBestDoc, py::arg("saved_values"));
    def(m, "check_new_best_score", [](py::object saved_values) { check_new_best_score(saved_values); },
        py::arg("saved_values"));
    def(m, "dendrite_score_beats_current_best",
        [](py::object new_score, py::object old_score) {
            return dendrite_score_beats_current_best(new_score, old_score);
        },
        kBeatsDoc, py::arg("new_score"), py::arg("old_score"));
}

}  // namespace zx
