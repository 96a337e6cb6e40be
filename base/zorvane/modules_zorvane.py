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


def out_channels(layer):
    """Neuron count of a layer: its own out_features/out_channels, else its last inner layer's."""
    for module in reversed(list(layer.modules())):
        for name in ("out_features", "out_channels"):
            if isinstance(getattr(module, name, None), int):
                return getattr(module, name)
    raise TypeError("cannot wrap %s" % type(layer).__name__)


def storage_layout(layer):
    """(storage shape, neuron axis, per-axis markers) of a wrapped layer's output.

    The markers come from the ``output_dimensions`` setting (0 marks the neuron axis);
    unset, Linear gets [-1, 0] and any other layer [-1, 0, -1, -1].
    """
    dims = GZV.opts.get_output_dimensions()
    if dims is None:
        dims = [-1, 0] if isinstance(layer, nn.Linear) else [-1, 0, -1, -1]
    return [out_channels(layer)], list(dims).index(0), list(dims)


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

    def reset_flags(self):
        """Zero every single value (flags, counters) and empty the queues."""
        for name in get_dendrite_single_values():
            getattr(self, name).zero_()
        for name in get_value_tracker_arrays():
            for queue in getattr(self, name):
                queue.clear()

    def queued(self):
        """Number of queued entries, errors and outputs, over all devices."""
        return sum(len(queue) for name in get_value_tracker_arrays() for queue in getattr(self, name))


class ZVNDendriteModule(nn.Module):
    """Candidates and installed dendrites of one wrapped layer.

    Installed dendrite k computes ``act(layers[k](x) + sum_d w_kd * out_d)`` over the
    earlier installed dendrites d < k, with ``w_kd`` row d of ``dendrites_to_dendrites[k + 1]``
    (one weight per neuron): the sum it was trained with as a candidate. Entry 0 of
    ``dendrites_to_dendrites`` is a (1, 1, 1) placeholder, present once a dendrite is
    installed. The outputs enter the neuron output through the neuron module's
    ``dendrites_to_top``. With ``processors`` set, entry k's ``pre_d`` turns the layer
    inputs into dendrite k's inputs and its ``post_d`` follows the activation.

    Roles: candidates and their cascade weights are "candidate"; installed dendrite
    layers and their cascade weights "dendrite" (frozen unless dendrites learn live).
    """

    def __init__(self, layer, name):
        super().__init__()
        storage_shape, node_index, output_dims = storage_layout(layer)
        self.mode = "n"
        self.name = name
        self.out_channels = storage_shape[0]
        self.num_dendrites = 0
        self.layout = (storage_shape, node_index, output_dims)
        # Shape of a per-neuron row that broadcasts against the layer output.
        self.view_tuple = [-1 if axis == node_index else 1 for axis in range(len(output_dims))]
        self.candidate_processors = []
        self.candidate_module = nn.ModuleList()
        self.dendrites_to_candidates = nn.ParameterList()
        self.dendrite_values = []
        self.layers = nn.ModuleList()
        self.processors = []
        self.dendrites_to_dendrites = nn.ParameterList()
        self.register_buffer("num_cycles", torch.zeros(1, dtype=torch.long))
        self.new_candidates(layer)

    def new_candidates(self, layer):
        """Fresh candidate modules (re-initialised copies of ``layer``), cascade weights and holders."""
        core = _core()
        count = GZV.opts.get_global_candidates()
        storage_shape, node_index, output_dims = self.layout
        ref = next(layer.parameters())
        self.candidate_module = nn.ModuleList(_fresh_copy(layer) for _ in range(count))
        self.dendrites_to_candidates = nn.ParameterList(
            nn.Parameter(torch.zeros(self.num_dendrites, self.out_channels,
                                     device=ref.device, dtype=ref.dtype))
            for _ in range(count))
        self.dendrite_values = [
            ZVNValueTracker(self.name, storage_shape, node_index, output_dims,
                            device=ref.device, dtype=ref.dtype)
            for _ in range(count)]
        core.set_candidate_parameters(self.candidate_module)
        core.set_candidate_parameters(self.dendrites_to_candidates)
        mark_wrapped(self)

    def installed_outputs(self, *args, **kwargs):
        """Activated outputs of the installed dendrites for the layer input, in install order."""
        if self.num_dendrites == 0:
            return []
        args, kwargs = _core().preprocess_zx(*args, **kwargs)
        activation = GZV.opts.get_zvn_forward_function()
        outs = []
        for k in range(self.num_dendrites):
            processor = self.processors[k] if self.processors else None
            layer_args, layer_kwargs = (args, kwargs) if processor is None else processor.pre_d(*args, **kwargs)
            value = self.layers[k](*layer_args, **layer_kwargs)
            for d in range(k):
                value = value + self.dendrites_to_dendrites[k + 1][d, :].view(self.view_tuple) * outs[d]
            value = activation(value)
            outs.append(value if processor is None else processor.post_d(value))
        return outs

    def add_layer(self, layer, cascade):
        """Append an installed dendrite layer and its (num_dendrites, M) cascade weights."""
        if len(self.dendrites_to_dendrites) == 0:
            self.dendrites_to_dendrites.append(
                nn.Parameter(torch.zeros(1, 1, 1, device=cascade.device, dtype=cascade.dtype)))
        self.layers.append(layer)
        self.dendrites_to_dendrites.append(nn.Parameter(cascade))
        self.num_dendrites += 1
        self.num_cycles += 1
        core = _core()
        core.set_dendrite_parameters(self.layers)
        core.set_dendrite_parameters(self.dendrites_to_dendrites)

    def best_candidate(self):
        """Index of the candidate with the largest mean best score."""
        scores = torch.stack([holder.best_score.mean() for holder in self.dendrite_values])
        return int(scores.argmax())

    def install_best_candidate(self, neuron_module, live_weight=None):
        """Install the best candidate as a dendrite of ``neuron_module``, then start fresh
        candidates; returns its index.

        The output weight starts at -0.01 times the sign of the candidate's running
        covariance with the neuron error: the error is the gradient of the loss at the
        neuron output, so that sign lowers the loss. When dendrites learn live and
        candidate 0 wins, the live weight it was trained with is taken instead.
        """
        best = self.best_candidate()
        holder = self.dendrite_values[best]
        with torch.no_grad():
            if live_weight is not None and best == 0:
                out_weight = live_weight.detach()[0, :].clone()
            else:
                out_weight = -INSTALL_OUTPUT_WEIGHT * holder.prev_dendrite_candidate_correlation.sign()
            cascade = self.dendrites_to_candidates[best].detach().clone()
        neuron_module.install_dendrite(self.candidate_module[best], cascade, out_weight)
        error_average = holder.normal_pass_average_d.clone()
        self.new_candidates(neuron_module.main_module)
        # The running error average belongs to the layer: hand it to the new candidates.
        for fresh in self.dendrite_values:
            fresh.normal_pass_average_d.copy_(error_average)
        return best

    def load_tagger_values(self):
        return None


INSTALL_OUTPUT_WEIGHT = 0.01


def _fresh_copy(layer):
    fresh = copy.deepcopy(layer)
    for module in fresh.modules():
        if hasattr(module, "reset_parameters"):
            module.reset_parameters()
    return fresh


class ZVNModuleConfig:
    """Per-module view of the settings a neuron module reads."""

    def get_learn_dendrites_live(self):
        return GZV.opts.get_learn_dendrites_live()

    def get_device(self):
        return GZV.opts.get_device()

    def get_d_type(self):
        return GZV.opts.get_d_type()


def mark_wrapped(module):
    """Mark every parameter of ``module`` as one the base package wrapped."""
    for param in module.parameters():
        param.wrapped = True


class ZVNProcessor:
    """Processor object of one layer, for dendrite layers (``pre_d``, ``post_d``) and for the
    main layer (``post_n1`` on the inputs, ``post_n2`` on the output): inputs scaled by
    ``in_scale``, outputs by ``out_scale``."""

    def __init__(self, in_scale=1.0, out_scale=1.0):
        self.in_scale = in_scale
        self.out_scale = out_scale

    def _inputs(self, *args, **kwargs):
        return tuple(a * self.in_scale for a in args), kwargs

    def _output(self, x):
        return x * self.out_scale

    def pre_d(self, *args, **kwargs):
        return self._inputs(*args, **kwargs)

    def post_d(self, x):
        return self._output(x)

    def post_n1(self, *args, **kwargs):
        return self._inputs(*args, **kwargs)

    def post_n2(self, x):
        return self._output(x)


class ZVNNeuronModule(nn.Module):
    """Wraps one layer of the network and owns its dendrite module.

    Forward: the layer output plus the installed dendrite outputs, dendrite k weighted per
    neuron by row k of ``dendrites_to_top[-1]`` (one (num_dendrites, M) entry, replaced as
    dendrites are installed). With ``processor`` set, its ``post_n1`` turns the inputs into
    the layer's inputs and its ``post_n2`` follows the sum. In p mode (tracker and dendrite
    module) the candidates run as well; their outputs reach the network output only
    through the live weight, and a hook hands the error arriving at the output to the core.
    Output weights have the "neuron" role, so they train with the neurons in n mode.
    """

    def __init__(self, main_module, name):
        super().__init__()
        storage_shape, node_index, _ = storage_layout(main_module)
        self.main_module = main_module
        self.name = name
        self.module_config = ZVNModuleConfig()
        self.out_channels = storage_shape[0]
        self.this_node_index = torch.tensor(node_index)
        self.processor = None
        ref = next(main_module.parameters())
        self.dendrites_to_top = nn.ParameterList(
            [torch.zeros(0, self.out_channels, device=ref.device, dtype=ref.dtype)])
        _core().set_neuron_parameters(main_module)
        _core().set_neuron_parameters(self.dendrites_to_top)
        self.dendrite_module = ZVNDendriteModule(main_module, name)
        mark_wrapped(self)

    def install_dendrite(self, layer, cascade, out_weight):
        """Install ``layer`` as the next dendrite: ``cascade`` (num_dendrites, M) weights from
        the earlier dendrites into it, ``out_weight`` (M) from it into the neurons."""
        self.dendrite_module.add_layer(layer, cascade)
        top = self.dendrites_to_top[-1].detach()
        row = out_weight.detach().reshape(1, self.out_channels).to(top.device, top.dtype)
        self.dendrites_to_top[-1] = nn.Parameter(torch.cat([top, row]))
        _core().set_neuron_parameters(self.dendrites_to_top)
        mark_wrapped(self)

    def add_installed(self, out, installed_outs):
        """``out`` plus every installed dendrite output weighted per neuron."""
        view_tuple = self.dendrite_module.view_tuple
        for k, dendrite_out in enumerate(installed_outs):
            out = out + self.dendrites_to_top[-1][k, :].view(view_tuple) * dendrite_out
        return out

    # The host network's bookkeeping of the wrapped layer (an ultralytics layer's
    # source index, own index, type name and parameter count), read on the wrapper.
    f = property(lambda self: self.main_module.f, lambda self, v: setattr(self.main_module, "f", v))
    i = property(lambda self: self.main_module.i, lambda self, v: setattr(self.main_module, "i", v))
    type = property(lambda self: self.main_module.type,
                    lambda self, v: setattr(self.main_module, "type", v))
    np = property(lambda self: self.main_module.np, lambda self, v: setattr(self.main_module, "np", v))

    def forward(self, *args, **kwargs):
        dm = self.dendrite_module
        # Candidates learn only from training passes that build a graph.
        learning = (GZV.zvn_tracker.member_vars["mode"] == "p" and dm.mode == "p" and self.training
                    and torch.is_grad_enabled())
        if learning and not any(isinstance(a, torch.Tensor) and a.requires_grad for a in args):
            # Frozen neurons and an input without a graph (a host's data batch): the input
            # becomes a graph root, so that the error reaches this layer's output.
            args = tuple(a.detach().requires_grad_(True)
                         if isinstance(a, torch.Tensor) and a.is_floating_point() else a for a in args)
        processor = self.processor
        main_args, main_kwargs = (args, kwargs) if processor is None else processor.post_n1(*args, **kwargs)
        out = self.main_module(*main_args, **main_kwargs)
        self._check_output_layout(out)
        installed = dm.installed_outputs(*args, **kwargs)
        out = self.add_installed(out, installed)
        if processor is not None:
            out = processor.post_n2(out)
        if learning:
            core = _core()
            _, candidate_outs, _ = core.forward_candidates(dm, dm.view_tuple, list(installed),
                                                          *args, **kwargs)
            out = core.apply_live_candidate_to_output(self, out, candidate_outs)
            if out.requires_grad:
                out.register_hook(self._capture_error)
        return out

    def _check_output_layout(self, out):
        """ValueError unless the layer output has one axis per marker and the neurons on the marked one."""
        _, node_index, dims = self.dendrite_module.layout
        if not isinstance(out, torch.Tensor):
            return
        if out.dim() == len(dims) and out.shape[node_index] == self.out_channels:
            return
        fits = [axis for axis, size in enumerate(out.shape) if size == self.out_channels and axis > 0]
        hint = ""
        if fits:
            axis = 1 if 1 in fits else fits[-1]
            hint = " (here %s)" % [0 if a == axis else -1 for a in range(out.dim())]
        raise ValueError(
            "layer %r gives an output of shape %s, which output_dimensions %s does not fit: one marker "
            "per axis, 0 on the axis of its %d neurons. Set GZV.opts.set_output_dimensions(...) to "
            "match%s before zorvate_model, or leave this layer unwrapped."
            % (self.name, tuple(out.shape), dims, self.out_channels, hint))

    def _capture_error(self, grad):
        holders = self.dendrite_module.dendrite_values
        if GZV.opts.get_fixed_input_sizes():
            for holder in holders:
                holder.fill_shape_caches(grad)
        _core().filter_backward_zx(grad, holders)
