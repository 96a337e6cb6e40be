"""Network conversion, copy, load and save helpers of the stand-in."""
import copy
import json

import torch
from safetensors.torch import load_file, safe_open, save_file
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvane.modules_zorvane import ZVNNeuronModule, _fresh_copy

WRAPPED_TYPES = (nn.Linear, nn.Conv2d)


def zorvate_model(net, prefix=""):
    """Wrap every Linear and Conv2d layer of ``net`` in a neuron module, in place."""
    for name, child in list(net.named_children()):
        full = prefix + name
        if isinstance(child, WRAPPED_TYPES):
            setattr(net, name, ZVNNeuronModule(child, full))
        else:
            zorvate_model(child, full + ".")
    if not prefix:
        net.tracker_string = tracker_string()
    return net


def neuron_modules(net):
    return [m for m in net.modules() if isinstance(m, ZVNNeuronModule)]


def tracker_string():
    """The tracker's state as text, kept on a prepared network."""
    return json.dumps(GZV.zvn_tracker.member_vars, sort_keys=True, default=str)


def deep_copy_zvn(net):
    """An independent copy of a network."""
    return copy.deepcopy(net)


def load_net_from_dict(net, state_dict):
    """Load ``state_dict`` into ``net`` strictly (missing or extra keys raise); returns ``net``."""
    net.load_state_dict(state_dict, strict=True)
    return net


WEIGHT_TYING_KEY = "weight_tying"


def _view_key(tensor):
    return (tensor.device, tensor.dtype, tensor.untyped_storage().data_ptr(),
            tensor.storage_offset(), tuple(tensor.shape), tuple(tensor.stride()))


def save_model_with_weight_tying(net, path):
    """Write ``net.state_dict()`` as a safetensors file whose metadata holds "weight_tying".

    A tensor that is the same view as an earlier one is stored once; the metadata maps
    each of its other names to the stored name. Other views of a shared storage are
    stored as copies.
    """
    tensors, tied, first_name = {}, {}, {}
    for name, tensor in net.state_dict().items():
        key = _view_key(tensor)
        if tensor.numel() and key in first_name:
            tied[name] = first_name[key]
        else:
            first_name.setdefault(key, name)
            tensors[name] = tensor
    by_storage = {}
    for name, tensor in tensors.items():
        if tensor.numel():
            by_storage.setdefault(tensor.untyped_storage().data_ptr(), []).append(name)
    for names in by_storage.values():
        if len(names) > 1:
            for name in names:
                tensors[name] = tensors[name].clone()
    tensors = {name: tensor.contiguous() for name, tensor in tensors.items()}
    save_file(tensors, path, metadata={WEIGHT_TYING_KEY: json.dumps(tied)})


def load_model_with_weight_tying(net, path):
    """Read a file written by ``save_model_with_weight_tying`` into ``net``; returns ``net``."""
    with safe_open(path, framework="pt") as f:
        metadata = f.metadata() or {}
    state = load_file(path)
    for name, stored in json.loads(metadata[WEIGHT_TYING_KEY]).items():
        state[name] = state[stored]
    return load_net_from_dict(net, state)


def string_to_tensor(text):
    """The character codes of ``text`` as a one-dimensional integer tensor."""
    return torch.tensor([ord(c) for c in text], dtype=torch.long)


def add_untrained_dendrites(net, count):
    """Install ``count`` untrained dendrites in every neuron module of ``net``, in place.

    Each is a fresh copy of the wrapped layer with zero cascade and output weights, in the
    layout that training leaves (candidates renewed for the new count). A network of the
    plain definition given as many dendrites as were trained has the structure that the
    trained network's weights, and the inference checkpoint of its cleaned form, load into.
    """
    for nm in neuron_modules(net):
        for _ in range(count):
            ref = nm.dendrites_to_top[-1]
            zeros = dict(device=ref.device, dtype=ref.dtype)
            cascade = torch.zeros(nm.dendrite_module.num_dendrites, nm.out_channels, **zeros)
            nm.install_dendrite(_fresh_copy(nm.main_module), cascade, torch.zeros(nm.out_channels, **zeros))
        nm.dendrite_module.new_candidates(nm.main_module)
    return net
