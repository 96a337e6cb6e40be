"""Neuron modules, dendrite modules and statistics holders of the stand-in.

The attribute names of a statistics holder are composed from the base lists
below, extended by the core's ``update_*`` functions and followed by the names
that dendrite variants registered with the core. A cache set to None is
composed anew at the next use.
"""
import copy

import torch
from torch import nn

from zorvane import globals_zorvane as GZV

DENDRITE_TENSOR_VALUES = ["top_dendrite_candidate_averages"]
DENDRITE_SINGLE_VALUES = ["epoch_count"]
VALUE_TRACKER_ARRAYS = ["dendrite_outs"]

_cached_dendrite_tensor_values = None
_cached_dendrite_tensor_zx_state = None
_cached_dendrite_single_values = None
_cached_dendrite_single_zx_state = None


def _core():
    # Imported lazily: the core imports this module at its own import.
    from zorvex import modules_zvx
    return modules_zvx


def get_DENDRITE_SINGLE_VALUES():
    return list(DENDRITE_SINGLE_VALUES)


def get_dendrite_tensor_values():
    global _cached_dendrite_tensor_values, _cached_dendrite_tensor_zx_state
    zx = bool(GZV.opts.get_zorvex())
    if _cached_dendrite_tensor_values is None or _cached_dendrite_tensor_zx_state != zx:
        names = list(DENDRITE_TENSOR_VALUES)
        if zx:
            core = _core()
            names = core.update_dendrite_tensor_values(names) + list(core._variant_tensor_values)
        _cached_dendrite_tensor_values, _cached_dendrite_tensor_zx_state = names, zx
    return list(_cached_dendrite_tensor_values)


def get_dendrite_single_values():
    global _cached_dendrite_single_values, _cached_dendrite_single_zx_state
    zx = bool(GZV.opts.get_zorvex())
    if _cached_dendrite_single_values is None or _cached_dendrite_single_zx_state != zx:
        names = get_DENDRITE_SINGLE_VALUES()
        if zx:
            core = _core()
            names = core.update_dendrite_single_values(names) + list(core._variant_single_values)
        _cached_dendrite_single_values, _cached_dendrite_single_zx_state = names, zx
    return list(_cached_dendrite_single_values)


def get_value_tracker_arrays():
    names = list(VALUE_TRACKER_ARRAYS)
    if GZV.opts.get_zorvex():
        names = _core().update_value_tracker_arrays(names)
    return names


def get_DENDRITE_REINIT_VALUES():
    """Names zeroed on the switch to p mode: every statistic and the warm-up count."""
    return get_dendrite_tensor_values() + ["initialized"]


def storage_layout(layer):
    """(storage shape, neuron axis, per-axis markers) of a wrapped layer's output."""
    if isinstance(layer, nn.Linear):
        return [layer.out_features], 1, [-1, 0]
    if isinstance(layer, nn.Conv2d):
        return [layer.out_channels], 1, [-1, 0, -1, -1]
    raise TypeError("cannot wrap %s" % type(layer).__name__)


class ZVNValueTracker:
    """Per-candidate statistics of one layer: every composed name as an attribute."""

    def __init__(self, layer_name, storage_shape, this_node_index, this_output_dimensions,
                 device="cpu", dtype=torch.float32):
        self.layer_name = layer_name
        self.this_node_index = this_node_index
        self.this_output_dimensions = list(this_output_dimensions)
        self.dendrite_storage_shape = torch.tensor(storage_shape)
        self.initialized = torch.zeros(1, device=device, dtype=dtype)
        for name in get_dendrite_tensor_values():
            setattr(self, name, torch.zeros(storage_shape, device=device, dtype=dtype))
        for name in get_dendrite_single_values():
            setattr(self, name, torch.zeros(1, device=device, dtype=dtype))
        for name in get_value_tracker_arrays():
            setattr(self, name, [[]])
        if GZV.opts.get_fixed_input_sizes():
            ndim = len(this_output_dimensions)
            self.full_mult_cache = torch.zeros(1, dtype=torch.long)
            self.math_tuple_cache = torch.full((ndim,), -1, dtype=torch.long)
            self.view_tuple_cache = torch.ones(ndim, dtype=torch.long)

    def fill_shape_caches(self, val):
        """Fill the fixed-size shape buffers from the first error shape."""
        if not hasattr(self, "full_mult_cache") or self.full_mult_cache[0].item() > 0:
            return
        math_tuple, view_tuple, full_mult = _core().get_tuples_and_mult(val, self)
        self.math_tuple_cache[:len(math_tuple)] = torch.tensor(math_tuple, dtype=torch.long)
        self.view_tuple_cache.copy_(torch.tensor(view_tuple, dtype=torch.long))
        self.full_mult_cache[0] = full_mult


class ZVNDendriteModule(nn.Module):
    """Candidates and installed dendrites of one wrapped layer."""

    def __init__(self, layer, name):
        super().__init__()
        storage_shape, node_index, output_dims = storage_layout(layer)
        self.mode = "n"
        self.name = name
        self.out_channels = storage_shape[0]
        self.num_dendrites = 0
        self.template = copy.deepcopy(layer)
        self.candidate_processors = []
        self.layout = (storage_shape, node_index, output_dims)
        self.candidate_module = nn.ModuleList()
        self.dendrites_to_candidates = nn.ParameterList()
        self.dendrite_values = []
        self.new_candidates()

    def new_candidates(self):
        """Fresh candidate modules, cascade weights and statistics holders."""
        count = GZV.opts.get_global_candidates()
        storage_shape, node_index, output_dims = self.layout
        ref = next(self.template.parameters())
        self.candidate_module = nn.ModuleList(self._fresh_layer() for _ in range(count))
        self.dendrites_to_candidates = nn.ParameterList(
            nn.Parameter(torch.zeros(self.num_dendrites, self.out_channels,
                                     device=ref.device, dtype=ref.dtype))
            for _ in range(count))
        self.dendrite_values = [
            ZVNValueTracker(self.name, storage_shape, node_index, output_dims,
                            device=ref.device, dtype=ref.dtype)
            for _ in range(count)]

    def _fresh_layer(self):
        layer = copy.deepcopy(self.template)
        for module in layer.modules():
            if hasattr(module, "reset_parameters"):
                module.reset_parameters()
        return layer

    def load_tagger_values(self):
        return None


class ZVNModuleConfig:
    """Per-module view of the settings a neuron module reads."""

    def get_learn_dendrites_live(self):
        return GZV.opts.get_learn_dendrites_live()

    def get_device(self):
        return GZV.opts.get_device()

    def get_d_type(self):
        return GZV.opts.get_d_type()


class ZVNNeuronModule(nn.Module):
    """Wraps one layer of the network and owns its dendrite module."""

    def __init__(self, main_module, name):
        super().__init__()
        storage_shape, node_index, _ = storage_layout(main_module)
        self.main_module = main_module
        self.name = name
        self.module_config = ZVNModuleConfig()
        self.out_channels = storage_shape[0]
        self.this_node_index = node_index
        self.dendrite_module = ZVNDendriteModule(main_module, name)

    def forward(self, *args, **kwargs):
        return self.main_module(*args, **kwargs)
