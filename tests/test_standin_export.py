"""Stand-in helpers the export relies on: copies, strict loads, weight-tying files, untrained dendrites."""
import json

import pytest
import torch
from safetensors import safe_open
from safetensors.torch import load_file
from torch import nn

import export_nets as E
from zorvane import globals_zorvane as GZV
from zorvane import utils_zorvane as UZV


def shapes(net):
    return {name: tuple(t.shape) for name, t in net.state_dict().items()}


@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_untrained_dendrites_give_the_trained_layout(kind):
    trained = E.trained(kind)
    GZV.opts.set_global_candidates(2)  # as many candidates as in training
    fresh = UZV.add_untrained_dendrites(UZV.zorvate_model(E.plain(kind)), E.DENDRITES)
    assert shapes(fresh) == shapes(trained)
    roles = lambda net: {n: getattr(p, "parameter_type", None) for n, p in net.named_parameters()}
    assert roles(fresh) == roles(E._TRAINED[kind])  # copies of parameters drop their tags
    nm = fresh[0]
    assert nm.dendrite_module.num_dendrites == E.DENDRITES and nm.dendrite_module.num_cycles.item() == 2
    assert not nm.dendrites_to_top[-1].any() and not nm.dendrite_module.dendrites_to_dendrites[2].any()
    # Zero output weights: the untrained network computes what the plain one does.
    x = E.inputs(kind)
    torch.testing.assert_close(E.outputs(fresh, x), E.outputs(E.plain(kind), x))
    UZV.load_net_from_dict(fresh, trained.state_dict())
    torch.testing.assert_close(E.outputs(fresh, x), E.outputs(trained, x))


def test_prepared_network_carries_the_tracker_state():
    net = UZV.zorvate_model(nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.Linear(2, 2))))
    assert json.loads(net.tracker_string)["mode"] == "n"
    assert not hasattr(net[1], "tracker_string")


def test_deep_copy_is_independent():
    net = E.trained("linear")
    copy = UZV.deep_copy_zvn(net)
    with torch.no_grad():
        copy[0].main_module.weight.add_(1.0)
    assert not torch.equal(copy[0].main_module.weight, net[0].main_module.weight)


def test_strict_load_from_dict():
    net = nn.Linear(3, 2)
    assert UZV.load_net_from_dict(net, nn.Linear(3, 2).state_dict()) is net
    with pytest.raises(RuntimeError, match="Missing key"):
        UZV.load_net_from_dict(net, {"weight": torch.zeros(2, 3)})


def test_weight_tying_file_stores_shared_tensors_once(tmp_path):
    class Tied(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Linear(4, 4)
            self.b = nn.Linear(4, 4)
            self.b.weight = self.a.weight
            base = torch.arange(8.0)
            self.register_buffer("whole", base)
            self.register_buffer("upper", base[4:])  # another view of the same storage
    net = Tied()
    path = str(tmp_path / "t.pt")
    UZV.save_model_with_weight_tying(net, path)
    with safe_open(path, framework="pt") as f:
        assert json.loads(f.metadata()["weight_tying"]) == {"b.weight": "a.weight"}
    assert sorted(load_file(path)) == ["a.bias", "a.weight", "b.bias", "upper", "whole"]
    fresh = Tied()
    for p in fresh.parameters():
        nn.init.zeros_(p)
    assert UZV.load_model_with_weight_tying(fresh, path) is fresh
    for name, value in net.state_dict().items():
        assert torch.equal(fresh.state_dict()[name], value), name


def test_settings_read_by_the_export():
    assert GZV.opts.get_using_safe_tensors() is True
    assert GZV.opts.get_weight_tying_experimental() is False
    assert GZV.opts.get_count_training_params() is False
