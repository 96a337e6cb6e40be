// Module-level tables: the types to convert and to track, the output-axis
// markers, and the trainer arguments pushed into the base package's settings.
#include <initializer_list>
#include <utility>

#include "common/py_utils.h"
#include "integrations_yolo/bindings.h"

namespace zx {

namespace {

// Builds the lookup tables and publishes them as module attributes, from which the configuration
// and selection code reads them by name. The choice tables map an accepted argument value to the
// name of a constant on the options object. The settings tables map a trainer argument to the
// setting whose setter receives its value.
py::list str_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

py::dict str_dict(std::initializer_list<std::pair<const char*, const char*>> rows) {
    py::dict out;
    // Rows keep their insertion order, which is also the order in which require_key lists the
    // accepted keys in its error.
    for (const auto& row : rows) out[py::str(row.first)] = py::str(row.second);
    return out;
}

// Rows whose trainer argument and setting have the same name.
py::dict same_names(std::initializer_list<const char*> names) {
    py::dict out;
    for (const char* name : names) out[py::str(name)] = py::str(name);
    return out;
}

}  // namespace

void bind_tables(py::module_& m) {
    m.attr("ZORVATE_TYPE_NAMES") = str_list({"Conv", "DWConv", "Conv2d"});
    py::list dims;
    for (int d : {-1, 0, -1, -1}) dims.append(py::int_(d));
    m.attr("OUTPUT_DIMENSIONS") = dims;
    m.attr("NORM_TYPE_NAMES") = str_list({"BatchNorm2d", "BatchNorm1d", "SyncBatchNorm"});
    // build_module_ids compares these with the last component of a module path, so "model.22.dfl"
    // matches.
    m.attr("ALWAYS_TRACK_NAMES") = str_list({"dfl"});
    // A switch_mode of "history" makes push_constant read opts.DOING_HISTORY and hand it to
    // set_switch_mode; a key missing here is rejected beforehand with a ValueError.
    m.attr("SWITCH_MODES") = str_dict({{"history", "DOING_HISTORY"},
                                       {"fixed", "DOING_FIXED_SWITCH"},
                                       {"every_time", "DOING_SWITCH_EVERY_TIME"},
                                       {"none", "DOING_NO_SWITCH"}});
    m.attr("PARAM_VALS_SETTINGS") =
        str_dict({{"total_epoch", "PARAM_VALS_BY_TOTAL_EPOCH"},
                  {"update_epoch", "PARAM_VALS_BY_UPDATE_EPOCH"},
                  {"neuron_epoch_start", "PARAM_VALS_BY_NEURON_EPOCH_START"}});
    // Each key must exist as a trainer argument and each value must have a set_ method on the
    // options: "max_dendrites" becomes opts.set_max_dendrites(args.max_dendrites).
    py::dict zvn = same_names({"testing_dendrite_capacity", "n_epochs_to_switch", "history_lookback",
                               "initial_history_after_switches", "fixed_switch_num",
                               "first_fixed_switch_num", "reset_best_score_on_switch",
                               "improvement_threshold", "improvement_threshold_raw",
                               "max_dendrites", "max_dendrite_tries", "retain_all_dendrites",
                               "candidate_weight_initialization_multiplier",
                               "candidate_weight_init_by_main", "find_best_lr",
                               "dont_give_up_unless_learning_rate_lowered"});
    // Here the argument and the setting differ in name: args.zvn_verbose goes to set_verbose.
    zvn["zvn_verbose"] = py::str("verbose");
    zvn["zvn_extra_verbose"] = py::str("extra_verbose");
    zvn["zvn_silent"] = py::str("silent");
    for (const char* name : {"drawing_zvn", "drawing_extra_graphs", "save_old_graph_scores",
                             "test_saves", "using_safe_tensors"})
        zvn[py::str(name)] = py::str(name);
    m.attr("ZVN_SETTINGS") = zvn;
    // Kept apart because push_setting_tables merges these rows in only when args.zorvex is true;
    // otherwise neither their arguments nor their setters are looked up.
    m.attr("ZX_SETTINGS") =
        same_names({"initial_correlation_batches", "p_epochs_to_switch", "cap_at_n",
                    "zvn_improvement_threshold", "zvn_improvement_threshold_raw"});
}

}  // namespace zx
