"""The conversion walk: neuron modules replaced in place by blockwise layers."""
import copy
import io

import numpy as np
import pytest
import torch
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvane import modules_zorvane as MZV
from zorvane.modules_zorvane import ZVNNeuronModule, ZVNProcessor
from zorvane.utils_zorvane import neuron_modules
from zorvex import blockwise_zvx as BZV

from conftest import run_python
from standin_training import Holder, Listed, Name, small_net, train_with_rounds


def grow(nm, n_dendrites):
    """Give a neuron module n installed dendrites with random weights."""
    for k in range(n_dendrites):
        nm.install_dendrite(MZV._fresh_copy(nm.main_module), torch.randn(k, nm.out_channels),
                            torch.randn(nm.out_channels))
    return nm


def neuron(n_in=4, n_out=3, n_dendrites=1):
    return grow(ZVNNeuronModule(nn.Linear(n_in, n_out), "layer"), n_dendrites)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.fixture
def extra_verbose():
    GZV.opts.set_extra_verbose(True)


def test_diagnostics_and_where_modules_are_found(capsys, extra_verbose):
    root = nn.Sequential(nn.ReLU(), nn.Tanh(), neuron())
    root_result = BZV.blockwise_network(root)
    assert root_result is root and type(root[2]) is BZV.ZVNLayer
    assert lines(capsys) == ["Seq sub is ZVN so optimizing: [2]"]

    head = neuron()
    net = Holder(blocks=nn.ModuleList([nn.ReLU(), nn.ReLU(), neuron()]),
                 deep=Holder(inner=Holder(nm=neuron())), head=head, kept=neuron())
    net.loop = net
    GZV.opts.set_module_names_to_not_save([".kept"])
    assert BZV.blockwise_network(net) is net
    out = lines(capsys)
    assert "Seq sub is ZVN so optimizing: .blocks[2]" in out
    assert "Sub is in conversion list so initiating optimization for: .deep.inner.nm" in out
    assert "Sub is in conversion list so initiating optimization for: .head" in out
    assert "Skipping .kept during save" in out
    assert ".loop is a self pointer so skipping" in out
    assert type(net.blocks[2]) is type(net.deep.inner.nm) is type(net.head) is BZV.ZVNLayer
    assert type(net.kept) is ZVNNeuronModule and net.loop is net


def test_silent_without_extra_verbose(capsys):
    net = Holder(seq=nn.Sequential(neuron()), head=neuron(), kept=neuron())
    net.loop = net
    GZV.opts.set_module_names_to_not_save([".kept"])
    BZV.blockwise_network(net)
    assert capsys.readouterr().out == ""
    assert type(net.seq[0]) is type(net.head) is BZV.ZVNLayer


def test_root_neuron_module_and_subclasses_are_walked_not_converted():
    class Special(ZVNNeuronModule):
        pass

    root = neuron()
    assert BZV.blockwise_network(root) is root and type(root) is ZVNNeuronModule
    special = grow(Special(nn.Linear(4, 3), "special"), 1)
    inner = neuron()
    special.extra = inner
    net = nn.Sequential(special)
    BZV.blockwise_network(net)
    assert net[0] is special and type(special.extra) is BZV.ZVNLayer


def test_container_children_ignore_not_save_ids_and_plain_lists_are_not_entered():
    net = Holder(model=nn.Sequential(Holder(bn=neuron())))
    net.plain = [neuron()]
    GZV.opts.set_module_names_to_not_save([".model.0.bn", ".model[0]"])
    BZV.blockwise_network(net)
    assert type(net.model[0].bn) is BZV.ZVNLayer
    assert type(net.plain[0]) is ZVNNeuronModule


def test_one_module_under_two_names_gives_two_layers():
    shared = neuron()
    net = Holder(first=shared, second=shared)
    x = torch.randn(2, 4)
    expected = shared(x)
    BZV.blockwise_network(net)
    assert type(net.first) is type(net.second) is BZV.ZVNLayer and net.first is not net.second
    torch.testing.assert_close(net.first(x), expected)
    torch.testing.assert_close(net.second(x), expected)


def test_self_pointing_container_and_cycles_end(capsys, extra_verbose):
    seq = nn.ModuleList([neuron()])
    seq.append(seq)
    BZV.blockwise_network(seq)
    assert type(seq[0]) is BZV.ZVNLayer and seq[1] is seq
    assert lines(capsys) == ["Seq sub is ZVN so optimizing: [0]", "[1] is a self pointer so skipping"]

    a, b = Holder(), Holder(nm=neuron())
    a.b, b.a = b, a
    BZV.blockwise_network(a)
    assert type(b.nm) is BZV.ZVNLayer and b.a is a and a.b is b
    assert ".b.a is a self pointer so skipping" in lines(capsys)


def test_deep_tree_raises_recursion_error():
    root = node = nn.Sequential()
    for _ in range(20000):
        node.append(nn.Sequential())
        node = node[0]
    with pytest.raises(RecursionError):
        BZV.blockwise_network(root)


DEEP_WALK_UNDER_A_RAISED_LIMIT = """
import sys
from torch import nn
from zorvex import blockwise_zvx as BZV
sys.setrecursionlimit(10 ** 6)
root = node = nn.Sequential()
for _ in range(30000):
    node.append(nn.Sequential())
    node = node[0]
try:
    BZV.blockwise_network(root)
except RecursionError as e:
    print("RecursionError:", e)
"""


def test_deep_tree_under_a_raised_recursion_limit_still_raises_recursion_error():
    result = run_python(DEEP_WALK_UNDER_A_RAISED_LIMIT)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith("RecursionError: maximum recursion depth exceeded")


class Aliased(nn.Module):
    """A submodule also reachable through a property."""

    def __init__(self):
        super().__init__()
        self.inner = nn.Sequential(nn.Linear(2, 2), nn.BatchNorm1d(2))

    @property
    def alias(self):
        return self.inner


def test_network_without_neuron_modules_keeps_its_state_dict_keys():
    net = nn.Sequential(Aliased(), nn.Conv1d(1, 1, 1), Holder(head=nn.Linear(3, 3)))
    keys = list(net.state_dict())
    assert BZV.blockwise_network(net) is net
    assert list(net.state_dict()) == keys


class Stop(BaseException):
    pass


class Probed(nn.Module):
    def __init__(self, error):
        super().__init__()
        self.error = error
        self.nm = neuron()

    @property
    def broken(self):
        raise self.error


def test_member_read_errors_skip_only_exceptions():
    net = Probed(RuntimeError("no"))
    BZV.blockwise_network(net)
    assert type(net.nm) is BZV.ZVNLayer
    with pytest.raises(Stop):
        BZV.blockwise_network(Probed(Stop()))


def test_processor_entries():
    nm = neuron(n_dendrites=0)
    layer = BZV.convert_to_zvn_layer_block(nm)
    assert list(layer.layer_array) == [nm.main_module] and layer.processor_array == [None]
    x = torch.randn(2, 4)
    torch.testing.assert_close(layer(x), nm.main_module(x))

    nm = neuron(n_dendrites=3)
    q = ZVNProcessor()
    nm.processor = q
    layer = BZV.convert_to_zvn_layer_block(nm)
    assert layer.processor_array == [None, None, None, q]
    assert q.pre == q.post_n1 and q.post == q.post_n2

    nm = neuron(n_dendrites=3)
    p0, p2 = ZVNProcessor(), ZVNProcessor()
    nm.dendrite_module.processors = [p0, None, p2]
    layer = BZV.convert_to_zvn_layer_block(nm)
    assert layer.processor_array == [p0, None, p2, None]
    assert p0.pre == p0.pre_d and p0.post == p0.post_d and p2.pre == p2.pre_d and p2.post == p2.post_d
    assert [type(m) for m in layer.layer_array] == [nn.Linear] * 4
    assert list(layer.layer_array)[:3] == list(nm.dendrite_module.layers)
    assert layer.layer_array[3] is nm.main_module


def test_conversion_removes_wrapped_marks_only():
    nm = neuron(n_dendrites=2)
    params = list(nm.parameters())
    for p in params:
        p.parameter_type = getattr(p, "parameter_type", "neuron")
    assert all(getattr(p, "wrapped", False) for p in params)
    assert BZV.unWrap_params(nm) is None
    assert not any(hasattr(p, "wrapped") for p in params)
    assert all(hasattr(p, "parameter_type") for p in params)


def trained_net(kind):
    """A stand-in network trained through two dendrite rounds, and its input."""
    net, x, y = small_net(kind)
    return train_with_rounds(net, x, y), x


@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_trained_network_converts_to_the_same_outputs(kind, one_thread):
    model, x = trained_net(kind)
    try:
        nms = neuron_modules(model)
        for nm in nms:
            assert nm.dendrite_module.num_dendrites == 2
            assert nm.dendrite_module.dendrites_to_dendrites[2].abs().sum() > 0
        model.eval()
        with torch.no_grad():
            expected = model(x)
            assert BZV.blockwise_network(model) is model
            assert not neuron_modules(model)
            layers = [m for m in model.modules() if type(m) is BZV.ZVNLayer]
            assert len(layers) == len(nms)
            assert all(len(layer.layer_array) == 3 for layer in layers)
            torch.testing.assert_close(model(x), expected)
    finally:
        GZV.zvn_tracker.reset()


def test_copies_and_pickles_of_a_converted_network():
    nm = neuron(n_dendrites=2)
    nm.processor = ZVNProcessor(in_scale=2.0, out_scale=0.5)
    nm.dendrite_module.processors = [ZVNProcessor(out_scale=3.0), None]
    net = BZV.blockwise_network(nn.Sequential(nm, nn.ReLU()))
    x = torch.randn(3, 4)
    with torch.no_grad():
        expected = net(x)
        copied = copy.deepcopy(net)
        buffer = io.BytesIO()
        torch.save(net, buffer)
        buffer.seek(0)
        loaded = torch.load(buffer, weights_only=False)
        for other in (copied, loaded):
            assert type(other[0]) is BZV.ZVNLayer and other[0] is not net[0]
            assert list(other.state_dict()) == list(net.state_dict())
            torch.testing.assert_close(other(x), expected, rtol=0, atol=0)
            assert other[0].processor_array[2].pre.__self__ is other[0].processor_array[2]


def test_walk_finds_its_functions_through_the_module(monkeypatch):
    calls = []
    original_walk = BZV.optimize_module

    def recording_walk(net, depth, name_so_far, converted_list):
        calls.append((type(net).__name__, depth, name_so_far, list(converted_list)))
        return original_walk(net, depth, name_so_far, converted_list)

    converted = []
    monkeypatch.setattr(BZV, "optimize_module", recording_walk)
    monkeypatch.setattr(BZV, "convert_to_zvn_layer_block", lambda nm: converted.append(nm) or nn.Identity())
    nm = neuron()
    net = Holder(body=nn.Sequential(Holder(nm=nm)))
    assert BZV.blockwise_network(net) is net
    assert calls == [("Holder", 0, "", []), ("Sequential", 1, ".body", [".body"]),
                     ("Holder", 2, ".body[0]", [".body", ".body[0]"])]
    assert converted == [nm] and type(net.body[0].nm) is nn.Identity


def test_converting_a_neuron_module_twice_gives_the_same_layer():
    nm = neuron(n_dendrites=2)
    entries = list(nm.dendrite_module.dendrites_to_dendrites)
    layers = []
    for _ in range(2):
        np.random.seed(3)
        layers.append(BZV.convert_to_zvn_layer_block(nm))
    assert list(nm.dendrite_module.dendrites_to_dendrites) == entries
    assert torch.equal(layers[0].skip_weights, layers[1].skip_weights)
    assert [tuple(p.shape) for p in layers[1].original] == [(1, 1, 1), (0, 3), (1, 3), (2, 3)]
    x = torch.randn(2, 4)
    torch.testing.assert_close(layers[0](x), layers[1](x), rtol=0, atol=0)


def test_conversion_finds_its_names_through_the_module(monkeypatch):
    calls = []
    real_layer = BZV.ZVNLayer

    class Random:
        @staticmethod
        def normal(mean, std):
            calls.append("draw")
            return 0.0

    monkeypatch.setattr(BZV, "unWrap_params", lambda model: calls.append("unwrap"))
    monkeypatch.setattr(BZV, "ZVNLayer", lambda *args: calls.append(len(args)) or real_layer(*args))
    monkeypatch.setattr(BZV, "np", type("NumPy", (), {"array": staticmethod(np.array), "random": Random}))
    nm = neuron(n_dendrites=1)
    layer = BZV.convert_to_zvn_layer_block(nm)
    assert calls[:2] == ["unwrap", 7] and calls[2:] == ["draw"] * (len(calls) - 2) and len(calls) > 2
    assert all(getattr(p, "wrapped", False) for p in nm.parameters())
    padding = padding_cells(layer)
    assert padding.abs().max() < 0.01

    monkeypatch.setattr(BZV, "ZV", type("OtherBase", (), {"ZVNNeuronModule": nn.Identity}))
    monkeypatch.setattr(BZV, "convert_to_zvn_layer_block", lambda module: nn.Tanh())
    net = nn.Sequential(neuron(), nn.Identity())
    BZV.blockwise_network(net)
    assert type(net[0]) is ZVNNeuronModule and type(net[1]) is nn.Tanh


def padding_cells(layer):
    """The stored cells that no source entry fills: row r holds r entries."""
    skip = layer.skip_weights.detach()
    return torch.cat([skip[r, r:].reshape(-1) for r in range(skip.shape[0])])


class Loose(str):
    """A listed path equal to every text: membership must use its comparison."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class Listing(list):
    """A list with its own membership test."""

    def __contains__(self, path):
        return path == ".head"


@pytest.mark.parametrize("listed, skipped", [
    ([".head"], True),
    ([".other", ".body.x", ".head"], True),
    ([".hea", ".head.", "head", ".Head"], False),
    ([3, None, ".head"], True),
    ([3, None], False),
    ([Loose("anything")], True),
    (Listing(), True),
])
def test_paths_listed_by_the_caller_are_skipped(listed, skipped, capsys, extra_verbose):
    net = Holder(body=Holder(nm=neuron()), head=neuron())
    converted = copy.copy(listed)
    BZV.optimize_module(net, 0, "", converted)
    assert (type(net.head) is ZVNNeuronModule) is skipped
    assert ("Skipping .head during save" in lines(capsys)) is skipped
    if type(listed[0] if listed else None) is not Loose:
        assert type(net.body.nm) is BZV.ZVNLayer
        assert list(converted) == list(listed) + [".body"]


@pytest.mark.parametrize("changes, head_converted, nm_converted", [
    # entries appended by a replaced walk at a lower level are seen above and below
    ({".body": lambda listed: listed.append(".head")}, False, True),
    ({".body": lambda listed: listed.append(".body.nm")}, True, False),
    # entries taken out again are no longer skipped
    ({"": lambda listed: listed.append(".head"), ".body": lambda listed: listed.remove(".head")},
     True, True),
    ({"": lambda listed: listed.append(".head"), ".body": lambda listed: listed.clear()}, True, True),
])
def test_listed_paths_follow_changes_made_by_a_replaced_walk(monkeypatch, changes, head_converted,
                                                             nm_converted):
    original_walk = BZV.optimize_module

    def changing_walk(net, depth, name_so_far, converted_list):
        if name_so_far in changes:
            changes[name_so_far](converted_list)
        return original_walk(net, depth, name_so_far, converted_list)

    monkeypatch.setattr(BZV, "optimize_module", changing_walk)
    net = Holder(body=Holder(nm=neuron()), head=neuron())
    BZV.blockwise_network(net)
    assert (type(net.head) is BZV.ZVNLayer) is head_converted
    assert (type(net.body.nm) is BZV.ZVNLayer) is nm_converted


@pytest.mark.parametrize("names", [
    ["inner", "inner"],
    ["head", "inner", "head", "inner", "inner"],
    [Name("inner"), "inner"],
    ["inner", Name("inner")],
])
def test_a_member_met_again_at_a_listed_path_is_skipped(names, capsys, extra_verbose):
    nm = neuron()
    net = Listed(names, inner=Holder(nm=nm), head=neuron())
    BZV.blockwise_network(net)
    out = lines(capsys)
    repeats = sum(1 for name in names if name == "inner") - 1
    assert out.count("Skipping .inner during save") == repeats
    assert out.count("Sub is in conversion list so initiating optimization for: .inner.nm") == 1
    assert type(net.inner.nm) is BZV.ZVNLayer
    assert (type(net.head) is BZV.ZVNLayer) is ("head" in names)


def test_walk_run_inside_a_walk_keeps_its_own_list(monkeypatch, capsys, extra_verbose):
    original_convert = BZV.convert_to_zvn_layer_block
    outer_nm = neuron()
    other = Listed(["inner", "inner"], inner=Holder(nm=neuron()))

    def converting(nm):
        if nm is outer_nm:
            BZV.blockwise_network(other)
        return original_convert(nm)

    monkeypatch.setattr(BZV, "convert_to_zvn_layer_block", converting)
    net = Listed(["inner", "inner"], inner=Holder(nm=outer_nm))
    BZV.blockwise_network(net)
    assert lines(capsys).count("Skipping .inner during save") == 2
    assert type(net.inner.nm) is type(other.inner.nm) is BZV.ZVNLayer
