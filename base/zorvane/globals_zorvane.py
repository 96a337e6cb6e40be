"""Global configuration object and tracker of the stand-in base package."""
import os

import torch


def _env_flag(name, default=False):
    raw = os.environ.get(name)
    if raw is None:
        return default
    return raw.strip().lower() in ("1", "true", "yes", "on")


# Every setting gets get_<name>() and set_<name>(value); list settings also
# get append_<name>(items), which extends a copy.
DEFAULTS = {
    # verbosity and debugging
    "verbose": False,
    "extra_verbose": False,
    "dpp_verbose": False,
    "debugging_memory_leak": False,
    "no_backward_workaround": False,
    "debugging_backwards_nan": False,
    # candidates
    "global_candidates": 1,
    "dendrite_learn_mode": True,
    "candidate_graph_mode": True,
    "dendrite_graph_mode": True,
    "zvn_forward_function": torch.tanh,
    "fixed_input_sizes": False,
    "learn_dendrites_live": False,
    "initial_correlation_batches": 2,
    "running_average_zx": False,
    "correlations_by_mean": True,
    "normalized_covariance": False,
    "zvn_improvement_threshold": 0.001,
    "zvn_improvement_threshold_raw": 1e-6,
    "default_random_zvn_to_candidates": True,
    "candidate_grad_clipping": 0.0,
    "module_ids_to_track": [],
    # read once by the core at import; settable before import
    "doing_thing": _env_flag("ZORVANE_DOING_THING"),
    # new per-module tensors
    "device": "cpu",
    "d_type": torch.float32,
    # export and inference
    "module_names_to_not_save": [],
    "modules_to_track": [],
    "count_training_params": False,
    "using_safe_tensors": True,
    "weight_tying_experimental": False,
    # schedule of the tracker's add_validation_score
    "n_epochs_per_phase": 10,
    "p_epochs_per_phase": 10,
    "max_dendrites": 1,
    # conversion: by module id when ids are given, else by type name
    "module_names_to_zorvate": ["Linear", "Conv2d"],
    "module_ids_to_zorvate": [],
    "module_names_to_track": [],
    # per-axis markers of converted outputs; None: chosen by layer type
    "output_dimensions": None,
    "unwrapped_modules_confirmed": False,
    # run settings pushed by a trainer integration
    "param_vals_setting": 11,  # PARAM_VALS_BY_UPDATE_EPOCH
    "testing_dendrite_capacity": False,
    "history_lookback": 1,
    "initial_history_after_switches": 0,
    "reset_best_score_on_switch": False,
    "improvement_threshold": 1e-4,
    "improvement_threshold_raw": 1e-5,
    "max_dendrite_tries": 2,
    "retain_all_dendrites": False,
    "candidate_weight_initialization_multiplier": 0.01,
    "candidate_weight_init_by_main": False,
    "find_best_lr": False,
    "dont_give_up_unless_learning_rate_lowered": False,
    "silent": False,
    "drawing_zvn": False,
    "drawing_extra_graphs": False,
    "save_old_graph_scores": False,
    "test_saves": False,
    "cap_at_n": False,
    # the schedule as a detection run pushes it; switch_mode None: the per-phase counts
    "switch_mode": None,
    "n_epochs_to_switch": 10,
    "p_epochs_to_switch": 10,
    "fixed_switch_num": 10,
    "first_fixed_switch_num": 10,
}

_zorvex_available = None


def zorvex_available():
    """Whether the zorvex add-on (its training core) can be imported."""
    global _zorvex_available
    if _zorvex_available is None:
        import importlib.util
        try:
            _zorvex_available = importlib.util.find_spec("zorvex.modules_zvx") is not None
        except ImportError:
            _zorvex_available = False
    return _zorvex_available


class ZorvaneOptions:
    """Settings with a getter and a setter each.

    ``get_zorvex()`` tells whether the add-on is available until ``set_zorvex`` chose.
    """

    # Named constants of the switch modes and of the parameter-value schedules.
    DOING_HISTORY = 0
    DOING_FIXED_SWITCH = 1
    DOING_SWITCH_EVERY_TIME = 2
    DOING_NO_SWITCH = 3
    PARAM_VALS_BY_TOTAL_EPOCH = 10
    PARAM_VALS_BY_UPDATE_EPOCH = 11
    PARAM_VALS_BY_NEURON_EPOCH_START = 12

    def __init__(self, **overrides):
        self._values = {}
        for name, value in DEFAULTS.items():
            self._values[name] = list(value) if isinstance(value, list) else value
        self._values.update(overrides)

    def __getattr__(self, attr):
        values = self.__dict__.get("_values", {})
        for prefix in ("get_", "set_", "append_"):
            if attr.startswith(prefix) and attr[len(prefix):] in values:
                name = attr[len(prefix):]
                if prefix == "get_":
                    return lambda: self._values[name]
                if prefix == "set_":
                    return lambda value: self._values.__setitem__(name, value)
                if isinstance(values[name], list):
                    return lambda items: self._values.__setitem__(name, self._values[name] + list(items))
        raise AttributeError(attr)

    def get_zorvex(self):
        if "zorvex" in self._values:
            return self._values["zorvex"]
        return zorvex_available()

    def set_zorvex(self, value):
        self._values["zorvex"] = value

    def reset(self):
        self.__init__()


def _accessors(name, is_list):
    # Real methods: the core reads settings many times per batch, and a
    # lookup that fails first and then goes through __getattr__ is slow.
    def get(self):
        return self._values[name]

    def set(self, value):
        self._values[name] = value

    def append(self, items):
        self._values[name] = self._values[name] + list(items)

    methods = {"get_": get, "set_": set}
    if is_list:
        methods["append_"] = append
    for prefix, fn in methods.items():
        fn.__name__ = prefix + name
        fn.__qualname__ = "ZorvaneOptions." + fn.__name__
        setattr(ZorvaneOptions, prefix + name, fn)


for _name, _default in DEFAULTS.items():
    _accessors(_name, isinstance(_default, list))


opts = ZorvaneOptions()

# The named constants, also at module level.
DOING_HISTORY = ZorvaneOptions.DOING_HISTORY
DOING_FIXED_SWITCH = ZorvaneOptions.DOING_FIXED_SWITCH
DOING_SWITCH_EVERY_TIME = ZorvaneOptions.DOING_SWITCH_EVERY_TIME
DOING_NO_SWITCH = ZorvaneOptions.DOING_NO_SWITCH
PARAM_VALS_BY_TOTAL_EPOCH = ZorvaneOptions.PARAM_VALS_BY_TOTAL_EPOCH
PARAM_VALS_BY_UPDATE_EPOCH = ZorvaneOptions.PARAM_VALS_BY_UPDATE_EPOCH
PARAM_VALS_BY_NEURON_EPOCH_START = ZorvaneOptions.PARAM_VALS_BY_NEURON_EPOCH_START

from zorvane.tracker_zorvane import ZVNTracker  # noqa: E402

zvn_tracker = ZVNTracker()
