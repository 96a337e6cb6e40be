"""Network conversion, copy, load and save helpers of the stand-in."""
import copy
import json
import os
from collections.abc import Mapping

import torch
from safetensors.torch import load_file, safe_open, save_file
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvane.modules_zorvane import ZVNNeuronModule, _fresh_copy


def zorvate_model(net, save_name="zorvane", maximizing_score=True):
    """Wrap the chosen layers of ``net`` in neuron modules, in place; returns ``net``.

    A child whose module id ("." + its ``named_modules()`` path) or type name is
    tracked is left alone with its subtree. Otherwise it is wrapped when its id is
    in ``module_ids_to_zorvate``, or, when that list is empty, when its type name is
    in ``module_names_to_zorvate``; a wrapped module is wrapped as a whole and
    nothing inside it is wrapped.

    A wrapped network starts a run: the global tracker is reset (n mode, no epochs
    counted, no schedule), and ``save_name`` and ``maximizing_score`` (whether a higher
    validation score is better) are kept on it for the run.
    """
    opts = GZV.opts
    ids = list(opts.get_module_ids_to_zorvate())
    names = [] if ids else list(opts.get_module_names_to_zorvate())
    track_ids = list(opts.get_module_ids_to_track())
    track_names = list(opts.get_module_names_to_track())
    GZV.zvn_tracker.reset()
    GZV.zvn_tracker.member_vars["save_name"] = save_name
    GZV.zvn_tracker.member_vars["maximizing_score"] = maximizing_score
    _wrap(net, "", ids, names, track_ids, track_names)
    net.tracker_string = tracker_string()
    return net


def _wrap(module, prefix, ids, names, track_ids, track_names):
    for name, child in list(module.named_children()):
        path = prefix + "." + name if prefix else name
        module_id = "." + path
        type_name = type(child).__name__
        if module_id in track_ids or type_name in track_names or isinstance(child, ZVNNeuronModule):
            continue
        if module_id in ids or type_name in names:
            setattr(module, name, ZVNNeuronModule(child, path))
        else:
            _wrap(child, path, ids, names, track_ids, track_names)


def neuron_modules(net):
    return [m for m in net.modules() if isinstance(m, ZVNNeuronModule)]


def tracker_string():
    """The tracker's state as text, kept on a prepared network."""
    return json.dumps(GZV.zvn_tracker.member_vars, sort_keys=True, default=str)


def deep_copy_zvn(net):
    """An independent copy of a network."""
    return copy.deepcopy(net)


def load_net_from_dict(net, state_dict):
    """Load ``state_dict`` into ``net`` strictly (missing or extra keys raise); returns ``net``.

    A load that fails leaves ``net`` as it was. A floating-point tensor of ``net`` is not
    loaded from a tensor that is not floating-point (the values would be cast without a
    word); floating-point widths are cast as torch casts them.
    """
    if not isinstance(state_dict, Mapping):
        net.load_state_dict(state_dict, strict=True)  # torch's TypeError, before any copy
        return net
    live = net.state_dict(keep_vars=True)
    _refuse_non_floating_sources(net, live, state_dict)
    # torch copies tensor after tensor and can fail after the first ones: a key
    # or shape it reports at the end, a tensor it cannot copy from.
    _load_or_restore(net, live, state_dict)
    return net


def _refuse_non_floating_sources(net, live, state_dict):
    wrong = []
    for key, target in live.items():
        source = state_dict.get(key)
        if (isinstance(target, torch.Tensor) and isinstance(source, torch.Tensor)
                and target.is_floating_point() and not source.is_floating_point()):
            wrong.append("dtype mismatch for %s: copying a param of dtype %s from checkpoint into "
                         "a floating-point param of dtype %s." % (key, source.dtype, target.dtype))
    if wrong:
        # The framing of torch's own load errors.
        raise RuntimeError("Error(s) in loading state_dict for %s:\n\t%s"
                           % (type(net).__name__, "\n\t".join(wrong)))


def _load_or_restore(net, live, state_dict):
    """torch's strict load; when it fails, the tensors of ``net`` get their values back."""
    tensors = {id(t): t for t in live.values()
               if isinstance(t, torch.Tensor) and not torch.nn.parameter.is_lazy(t)}
    saved = [(t, t.detach().clone()) for t in tensors.values()]
    try:
        net.load_state_dict(state_dict, strict=True)
    except BaseException:
        with torch.no_grad():
            for t, values in saved:
                t.copy_(values)
        raise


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
    """Read a file written by ``save_model_with_weight_tying``, or a plain safetensors file, into ``net``.

    Returns ``net``."""
    with safe_open(path, framework="pt") as f:
        metadata = f.metadata() or {}
    state = load_file(path)
    # A plain safetensors file has no such key: nothing is tied.
    tied = json.loads(metadata[WEIGHT_TYING_KEY]) if WEIGHT_TYING_KEY in metadata else {}
    for name, stored in tied.items():
        state[name] = state[stored]
    return load_net_from_dict(net, state)


def save_system(net, folder, stage):
    """Write the state of a zorvated network as folder/stage.pt."""
    os.makedirs(folder, exist_ok=True)
    torch.save(net.state_dict(), os.path.join(folder, str(stage) + ".pt"))


def load_system(net, folder, stage, switch_call=False):
    """Load folder/stage.pt (written by ``save_system``) into a zorvated network.

    Each neuron module first installs as many dendrites as the saved state holds.
    The tensors are read with ``weights_only``; ``switch_call`` is accepted for the
    callers' sake. Returns ``net``.
    """
    state = torch.load(os.path.join(folder, str(stage) + ".pt"), weights_only=True)
    for path, nm in net.named_modules():
        if not isinstance(nm, ZVNNeuronModule):
            continue
        layer = (path + "." if path else "") + "dendrite_module.layers.%d."
        while any(key.startswith(layer % nm.dendrite_module.num_dendrites) for key in state):
            nm.dendrite_module.install_best_candidate(nm)
    net.load_state_dict(state)
    return net


def prepare_final_model(net):
    """A copy of ``net`` for inference: installed dendrites kept, candidates dropped (with
    their statistics holders; the dendrite module's ``view_tuple`` still gives the layout)."""
    final = copy.deepcopy(net)
    for nm in neuron_modules(final):
        dm = nm.dendrite_module
        dm.mode = "n"
        dm.candidate_module = nn.ModuleList()
        dm.dendrites_to_candidates = nn.ParameterList()
        dm.dendrite_values = []
    return final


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
