"""Network conversion helpers of the stand-in."""
import copy
import os

import torch
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvane.modules_zorvane import ZVNNeuronModule


def zorvate_model(net, save_name="zorvane", maximizing_score=True):
    """Wrap the chosen layers of ``net`` in neuron modules, in place; returns ``net``.

    A child whose module id ("." + its ``named_modules()`` path) or type name is
    tracked is left alone with its subtree. Otherwise it is wrapped when its id is
    in ``module_ids_to_zorvate``, or, when that list is empty, when its type name is
    in ``module_names_to_zorvate``; a wrapped module is wrapped as a whole and
    nothing inside it is wrapped. ``save_name`` and ``maximizing_score`` are kept on
    the tracker for the run.
    """
    opts = GZV.opts
    ids = list(opts.get_module_ids_to_zorvate())
    names = [] if ids else list(opts.get_module_names_to_zorvate())
    track_ids = list(opts.get_module_ids_to_track())
    track_names = list(opts.get_module_names_to_track())
    GZV.zvn_tracker.member_vars["save_name"] = save_name
    GZV.zvn_tracker.member_vars["maximizing_score"] = maximizing_score
    _wrap(net, "", ids, names, track_ids, track_names)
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
    """A copy of ``net`` for inference: installed dendrites kept, candidates dropped."""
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
