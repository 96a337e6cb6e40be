"""zx_count_params: training and inference counts, shared storage, skipped names."""
import pytest
import torch
from torch import nn

import export_nets as E
from zorvane import globals_zorvane as GZV
from zorvane import utils_zorvane as UZV
from zorvex import utils_zvx as U

from standin_training import Holder as Params


def numel(params):
    return sum(p.numel() for p in params)


@pytest.mark.parametrize("training", [False, True])
def test_network_without_parameters_counts_zero(training):
    GZV.opts.set_count_training_params(training)
    assert U.zx_count_params(nn.Sequential(nn.ReLU(), nn.Flatten())) == 0


@pytest.mark.parametrize("training", [False, True])
def test_network_without_neuron_modules(training):
    GZV.opts.set_count_training_params(training)
    net = nn.Sequential(nn.Linear(4, 3), nn.Conv2d(2, 5, 3))
    assert U.zx_count_params(net) == 4 * 3 + 3 + 2 * 5 * 9 + 5


@pytest.mark.parametrize("order, expected", [(("a", "b"), 2), (("b", "a"), 6)])
def test_parameters_at_one_address_count_once_the_last_decides(order, expected):
    GZV.opts.set_count_training_params(True)
    storage = torch.zeros(6)
    views = {"a": nn.Parameter(storage), "b": nn.Parameter(storage[:2])}
    assert views["a"].data_ptr() == views["b"].data_ptr()
    net = Params(**{name: views[name] for name in order}, other=nn.Parameter(torch.zeros(3)))
    assert U.zx_count_params(net) == expected + 3


def test_tied_weight_counts_once():
    net = nn.Sequential(nn.Linear(4, 4), nn.Linear(4, 4))
    net[1].weight = net[0].weight
    assert U.zx_count_params(net) == 16 + 4 + 4


@pytest.mark.parametrize("training", [False, True])
def test_meta_parameters_count_each(training):
    # Every meta tensor reports address 0; that is no shared storage.
    GZV.opts.set_count_training_params(training)
    assert U.zx_count_params(nn.Linear(3, 3, device="meta")) == 12
    net = nn.Sequential(nn.Linear(4, 4, device="meta"), nn.Linear(4, 4, device="meta"), nn.Linear(4, 2))
    assert U.zx_count_params(net) == 2 * (16 + 4) + 10
    net[1].weight = net[0].weight  # one parameter object: named_parameters yields it once
    assert U.zx_count_params(net) == 16 + 4 + 4 + 10


@pytest.mark.parametrize("name", ["parent_module", "my_parent_modules", "xparent_modulex"])
def test_names_containing_parent_module_are_skipped(name):
    GZV.opts.set_count_training_params(True)
    net = nn.Module()
    net.add_module(name, nn.Linear(3, 2))
    net.add_module("kept", nn.Linear(3, 1))
    assert U.zx_count_params(net) == 4


def test_counts_of_a_trained_network():
    net = E.trained("linear")
    modules = list(net.modules())
    GZV.opts.set_count_training_params(True)
    training = U.zx_count_params(net)
    assert training == numel(net.parameters())
    nms = [net[0], net[2]]
    candidates = numel(p for nm in nms for p in nm.dendrite_module.candidate_module.parameters())
    candidates += numel(p for nm in nms for p in nm.dendrite_module.dendrites_to_candidates)
    assert candidates > 0  # the fresh candidates are part of the training count
    GZV.opts.set_count_training_params(False)
    inference = U.zx_count_params(net)
    assert list(net.modules()) == modules and "ZVNLayer" not in {type(m).__name__ for m in modules}
    # Main and dendrite layers only: cascade and output weights are buffers of the
    # inference modules, candidates are gone.
    layers = numel(p for nm in nms for p in list(nm.main_module.parameters())
                   + list(nm.dendrite_module.layers.parameters()))
    assert inference == layers
    cleaned = U.clean_net(E.trained("linear"))
    assert inference == numel(cleaned.parameters())
    cascade = sum(b.numel() for name, b in cleaned.named_buffers() if name.endswith("skip_weights"))
    assert cascade > 0 and inference < training


def test_switch_and_globals_read_at_each_call(monkeypatch):
    net = nn.Linear(3, 2)
    seen = []
    monkeypatch.setattr(U, "clean_net", lambda n: seen.append(n) or nn.Linear(5, 1))
    assert U.zx_count_params(net) == 6 and len(seen) == 1 and seen[0] is not net
    GZV.opts.set_count_training_params(True)
    assert U.zx_count_params(net) == 8 and len(seen) == 1
    monkeypatch.setattr(UZV, "deep_copy_zvn", lambda n: "copy")
    GZV.opts.set_count_training_params(False)
    U.zx_count_params(net)
    assert seen[-1] == "copy"
