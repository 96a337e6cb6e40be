// Names of the per-candidate statistics that the base package creates on its
// holders, and the registration of extra names by dendrite variants.
#include "common/py_utils.h"
#include "modules_zvx/bindings.h"

namespace zx {

namespace {

// Extends the base package's lists of attribute names with fixed sets, and lets a dendrite variant
// add its own names at run time. The update functions take a list and return the combined one.
// Registration instead changes state: it extends the variant lists stored as module globals,
// resets the matching caches in zorvane.modules_zorvane and widens the skip list that
// reinitialize_for_zx consults.
const char* const kTensorValues[] = {
    "prev_dendrite_candidate_correlation",
    "covariance_for_parallel",
    "best_score",
    "previous_best_score",
    "prev_dendrite_candidate_average",
    "main_grad_average_for_scaling",
    "candidate_grad_average_for_scaling",
    "indexes_of_best",
    "nodes_best_improved_this_epoch",
    "nodes_improved_any",
    "parents_average_d_vector",
    "normal_pass_average_d",
    "epoch_start_best_score",
    "prev_dendrite_candidate_pearson",
    "best_pearson_correlation",
};

const char* const kSingleValues[] = {
    "breaking",
    "locked",
    "best_score_improved_this_epoch",
    "running_scalar",
};

const char* const kTrackerArrays[] = {"current_parent_d"};

// N is deduced from the array, so a name can be added to a table without touching a count. Names
// already in base are not filtered out here.
template <size_t N>
py::object concat_names(py::handle base, const char* const (&names)[N]) {
    py::list extra;
    for (const char* name : names) extra.append(name);
    return concat(base, extra);
}

const char* const kRegisterDoc = R"(
    Register additional tensor/single value names needed by a dendrite variant.

    Call this once inside ``initialize_variant_dendrite`` before ``zorvate_model``.
    The values are appended after both the base list and any ZVX additions.

    Parameters
    ----------
    tensor_values : list[str], optional
        Extra tensor attribute names to add to DENDRITE_TENSOR_VALUES.
    single_values : list[str], optional
        Extra scalar attribute names to add to DENDRITE_SINGLE_VALUES.
    reinit_skip_values : list[str], optional
        Names that should NOT be zeroed by reinitialize_for_zx (added to NON_LIVE_SKIP_VALUES).
    )";

// The three arguments are handled independently, and None or an empty list leaves the matching
// state alone. Names are not checked for duplicates, so registering the same ones twice lists them
// twice.
void register_dendrite_variant_values(py::object tensor_values, py::object single_values,
                                      py::object reinit_skip_values) {
    py::module_ mzv = py::module_::import("zorvane.modules_zorvane");
    if (truthy(tensor_values)) {
        // The list is extended in place, so holders of it see the new names. The two cache
        // attributes are then reset together, since a list cached earlier would lack these names.
        global("_variant_tensor_values").attr("extend")(tensor_values);
        mzv.attr("_cached_dendrite_tensor_values") = py::none();
        mzv.attr("_cached_dendrite_tensor_zx_state") = py::none();
    }
    if (truthy(single_values)) {
        global("_variant_single_values").attr("extend")(single_values);
        mzv.attr("_cached_dendrite_single_values") = py::none();
        mzv.attr("_cached_dendrite_single_zx_state") = py::none();
    }
    if (truthy(reinit_skip_values)) {
        py::object current = global("NON_LIVE_SKIP_VALUES");
        // Binds the global to the combined list. reinitialize_for_zx looks this global up by name
        // while it runs, so the next reset uses it. The names are spared only while live learning
        // is off; with it on, that function ignores the skip list.
        set_global("NON_LIVE_SKIP_VALUES", concat(current, reinit_skip_values));
    }
}

}  // namespace

void bind_tensor_and_single_updates(py::module_& m) {
    def(m, "update_dendrite_tensor_values",
        [](py::object values) { return concat_names(values, kTensorValues); },
        py::arg("DENDRITE_TENSOR_VALUES"));
    def(m, "update_dendrite_single_values",
        [](py::object values) { return concat_names(values, kSingleValues); },
        py::arg("DENDRITE_SINGLE_VALUES"));
}

void bind_variant_registration(py::module_& m) {
    // The None defaults let a variant register just one kind of name.
    def(m, "register_dendrite_variant_values", &register_dendrite_variant_values, kRegisterDoc,
        py::arg("tensor_values") = py::none(), py::arg("single_values") = py::none(),
        py::arg("reinit_skip_values") = py::none());
}

// For example, ["a"] comes back as ["a", "current_parent_d"].
void bind_tracker_array_update(py::module_& m) {
    def(m, "update_value_tracker_arrays",
        [](py::object values) { return concat_names(values, kTrackerArrays); },
        py::arg("VALUE_TRACKER_ARRAYS"));
}

}  // namespace zx
