"""Small stand-in networks trained through two dendrite rounds, for the export tests."""
import copy

import torch
from torch import nn

from standin_training import linear_net, train_with_rounds
from zorvane import globals_zorvane as GZV
from zorvane.utils_zorvane import add_untrained_dendrites, zorvate_model

DENDRITES = 2


def plain(kind):
    """The plain definition of a test network."""
    if kind == "linear":
        return linear_net()
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(2, 3, 3, padding=1), nn.Tanh(), nn.Flatten(), nn.Linear(48, 3))


def inputs(kind, count=16, seed=1):
    g = torch.Generator().manual_seed(seed)
    shape = (count, 6) if kind == "linear" else (count, 2, 4, 4)
    return torch.randn(shape, generator=g)


def train(kind):
    """The plain network zorvated and trained until two dendrites are installed.

    The schedule settings it changes are put back afterwards."""
    names = ["global_candidates", "n_epochs_per_phase", "p_epochs_per_phase", "max_dendrites"]
    saved = {name: getattr(GZV.opts, "get_" + name)() for name in names}
    x = inputs(kind, 48, seed=2)
    y = (x.flatten(1).sum(1) > 0).long() + (x.flatten(1)[:, 0] > 0.5).long()
    try:
        return train_with_rounds(plain(kind), x, y, rounds=DENDRITES, lr=0.02)
    finally:
        GZV.zvn_tracker.reset()
        for name, value in saved.items():
            getattr(GZV.opts, "set_" + name)(value)


_TRAINED = {}


def trained(kind):
    """A copy of the trained network of ``kind`` (trained once per process)."""
    if kind not in _TRAINED:
        _TRAINED[kind] = train(kind)
    return copy.deepcopy(_TRAINED[kind])


def rebuilt(kind):
    """The inference structure made from the plain definition and the dendrite count alone."""
    from zorvex import utils_zvx
    return utils_zvx.clean_net(add_untrained_dendrites(zorvate_model(plain(kind)), DENDRITES))


def outputs(net, x):
    with torch.no_grad():
        return net.eval()(x)
