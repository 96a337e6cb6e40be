"""Switch steps of neuron and dendrite modules, the live candidate weight and the reset to p mode."""
import builtins
import fractions
import math
import types

import numpy as np
import pytest
import torch
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvane import modules_zorvane as MZV
from zorvex import modules_zvx as MZX

INTERFACE_ORDER = [
    "custom_set_module_n_zx", "set_module_n_zx", "custom_set_module_p_zx", "set_module_p_zx",
    "apply_live_candidate_to_output", "load_tagger_values", "create_extra_tensors",
    "init_candidates", "set_zx_mode", "reinitialize_for_zx",
]

DOCS = {
    "custom_set_module_n_zx": ["Function can be overwritten by someone writing a custom module",
                               "Is called after the internal Zorvated set module n"],
    "custom_set_module_p_zx": ["Function can be overwritten by someone writing a custom module",
                               "Is called after the internal Zorvated set module p"],
    "set_module_p_zx": [
        "Set the module to p mode - this means the dendrites learn and the main module does not"],
    "apply_live_candidate_to_output": [
        "During p mode with learn_dendrites_live, add the candidate output to the neuron output",
        "via the live learned weight current_candidate_to_top."],
    "create_extra_tensors": ["for DendriteModules this creates the extra tensors needed for Cascor"],
    "reinitialize_for_zx": [
        "When filling from n mode to p mode this function reinitializes the dendrite module variables",
        "And copies over the accumulated averages so Cascor has access to them"],
}


class Config:
    """Per-module configuration, independent of GZV.opts."""

    def __init__(self, live, device="cpu", dtype=torch.float64):
        self.live, self.device, self.dtype = live, device, dtype

    def get_learn_dendrites_live(self):
        return self.live

    def get_device(self):
        return self.device

    def get_d_type(self):
        return self.dtype


class Neuron(nn.Module):
    def __init__(self, out_channels=3, node_index=1, live=True, **config):
        super().__init__()
        self.module_config = Config(live, **config)
        self.out_channels = out_channels
        self.this_node_index = node_index


@pytest.fixture
def hook_calls(monkeypatch):
    """Replaces both hooks by recorders of (hook, module, live-weight tag at call time)."""
    calls = []

    def recorder(which):
        def hook(neuron_module):
            live = getattr(neuron_module, "current_candidate_to_top", None)
            calls.append((which, neuron_module, getattr(live, "parameter_type", None)))
            return "ignored"
        return hook

    monkeypatch.setattr(MZX, "custom_set_module_n_zx", recorder("n"))
    monkeypatch.setattr(MZX, "custom_set_module_p_zx", recorder("p"))
    return calls


def test_binding_order_and_docstrings():
    names = [name for name in vars(MZX) if name in INTERFACE_ORDER]
    assert names == INTERFACE_ORDER
    for name in INTERFACE_ORDER:
        expected = DOCS.get(name)
        doc = getattr(MZX, name).__doc__
        assert doc == (None if expected is None else
                       "".join("\n    " + line for line in expected) + "\n    "), name


def test_default_hooks_do_nothing():
    m = Neuron()
    before = dict(vars(m))
    assert MZX.custom_set_module_n_zx(m) is None
    assert MZX.custom_set_module_p_zx(neuron_module=m) is None
    assert vars(m) == before


# --- set_module_p_zx / set_module_n_zx ---------------------------------------------------

def test_set_module_p_zx_without_live_learning_only_runs_the_hook(hook_calls):
    GZV.opts.set_learn_dendrites_live(True)   # the module's own config decides
    m = Neuron(live=False)
    assert MZX.set_module_p_zx(m) is None
    assert not hasattr(m, "candidate_to_top") and list(m.parameters()) == []
    assert hook_calls == [("p", m, None)]


@pytest.mark.parametrize("device,dtype", [("cpu", torch.float64), (torch.device("cpu"), torch.float16),
                                          ("meta", torch.float32)])
def test_set_module_p_zx_creates_the_live_weight(hook_calls, device, dtype):
    m = Neuron(out_channels=5, device=device, dtype=dtype)
    MZX.set_module_p_zx(neuron_module=m)
    w = m.candidate_to_top
    assert isinstance(w, nn.Parameter) and w.requires_grad and w.is_leaf
    assert w is m.current_candidate_to_top is m._parameters["current_candidate_to_top"]
    assert w.shape == (1, 5) and w.dtype == dtype and w.device == torch.device(device)
    if device != "meta":
        assert torch.equal(w, torch.zeros(1, 5, dtype=dtype))
    assert w.parameter_type == "candidate"
    # The hook runs after the weight exists and is tagged.
    assert hook_calls == [("p", m, "candidate")]


@pytest.mark.parametrize("default", ["meta", "cpu"])
def test_live_weight_without_a_device_follows_the_default_device(hook_calls, default):
    m = Neuron(out_channels=4, device=None, dtype=torch.float32)
    torch.set_default_device(default)
    try:
        expected = torch.zeros((1, 4), device=None).device
        MZX.set_module_p_zx(m)
    finally:
        torch.set_default_device(None)
    assert m.candidate_to_top.device == expected == torch.device(default)
    assert hook_calls == [("p", m, "candidate")]


@pytest.mark.parametrize("returned", ["cpu", None, 0, object()])
def test_a_replaced_torch_device_must_return_a_device(monkeypatch, hook_calls, returned):
    wrapper = types.SimpleNamespace(device=lambda spec: returned,
                                    get_default_device=torch.get_default_device)
    monkeypatch.setattr(MZX, "torch", wrapper)
    m = Neuron(device="cpu")
    with pytest.raises(TypeError, match=r"^torch\.device\(\) returned \w+, not torch\.device$"):
        MZX.set_module_p_zx(m)
    assert not hasattr(m, "candidate_to_top") and hook_calls == []


def test_a_replaced_torch_device_that_returns_a_device_is_used(monkeypatch, hook_calls):
    seen = []
    wrapper = types.SimpleNamespace(device=lambda spec: seen.append(spec) or torch.device("meta"))
    monkeypatch.setattr(MZX, "torch", wrapper)
    m = Neuron(device="cpu")
    MZX.set_module_p_zx(m)
    assert seen == ["cpu"] and m.candidate_to_top.device == torch.device("meta")


def test_second_set_module_p_zx_replaces_a_learned_weight(hook_calls):
    m = Neuron()
    MZX.set_module_p_zx(m)
    old = m.candidate_to_top
    with torch.no_grad():
        old.fill_(2.5)
    MZX.set_module_p_zx(m)
    new = m.candidate_to_top
    assert new is not old and new is m.current_candidate_to_top
    assert torch.equal(new, torch.zeros(1, 3, dtype=torch.float64))
    assert torch.equal(old, torch.full((1, 3), 2.5, dtype=torch.float64))
    assert [p for p in m.parameters()] == [new]


def test_set_module_p_zx_with_a_real_neuron_module():
    GZV.opts.set_learn_dendrites_live(True)
    GZV.opts.set_d_type(torch.float64)
    m = MZV.ZVNNeuronModule(nn.Linear(4, 3), "layer")
    MZX.set_module_p_zx(m)
    assert m.current_candidate_to_top.dtype == torch.float64
    assert dict(m.named_parameters())["candidate_to_top"] is m.current_candidate_to_top


def test_failed_registration_keeps_the_weight_and_skips_the_hook(hook_calls):
    m = types.SimpleNamespace(module_config=Config(True), out_channels=2)
    with pytest.raises(AttributeError):
        MZX.set_module_p_zx(m)
    assert isinstance(m.candidate_to_top, nn.Parameter)
    assert hook_calls == []


def test_set_module_n_zx_only_runs_the_hook(hook_calls):
    m = Neuron()
    MZX.set_module_p_zx(m)
    w = m.current_candidate_to_top
    hook_calls.clear()
    assert MZX.set_module_n_zx(neuron_module=m) is None
    assert hook_calls == [("n", m, "candidate")]
    assert list(m.parameters()) == [w] and w.requires_grad


def test_hooks_are_looked_up_at_every_call(monkeypatch):
    seen = []
    m = Neuron(live=False)
    MZX.set_module_n_zx(m)
    monkeypatch.setattr(MZX, "custom_set_module_n_zx", lambda nm: seen.append(("first", nm)))
    MZX.set_module_n_zx(m)
    monkeypatch.setattr(MZX, "custom_set_module_n_zx", lambda nm: seen.append(("second", nm)))
    MZX.set_module_n_zx(m)
    # Removed from the module: found among the builtins, as Python would.
    monkeypatch.delattr(MZX, "custom_set_module_p_zx")
    monkeypatch.setattr(builtins, "custom_set_module_p_zx", lambda nm: seen.append(("builtin", nm)),
                        raising=False)
    MZX.set_module_p_zx(m)
    assert seen == [("first", m), ("second", m), ("builtin", m)]
    monkeypatch.delattr(builtins, "custom_set_module_p_zx")
    with pytest.raises(NameError):
        MZX.set_module_p_zx(m)


# --- apply_live_candidate_to_output --------------------------------------------------------

def live_neuron(out_channels=3, node_index=1, values=None):
    m = Neuron(out_channels=out_channels, node_index=node_index, dtype=torch.float32)
    MZX.set_module_p_zx(m)
    if values is not None:
        with torch.no_grad():
            m.current_candidate_to_top.copy_(torch.as_tensor(values).view(1, -1))
    return m


@pytest.mark.parametrize("case", ["live off", "absent", "none", "empty"])
def test_apply_live_returns_out_itself(case):
    m = live_neuron(values=[1.0, 2.0, 3.0])
    outs = {0: torch.ones(2, 3)}
    if case == "live off":
        m.module_config.live = False
    elif case == "absent":
        del m.current_candidate_to_top
        del m.candidate_to_top
    elif case == "none":
        m.register_parameter("current_candidate_to_top", None)
    else:
        outs = {}
    out = torch.randn(2, 3)
    assert MZX.apply_live_candidate_to_output(m, out, outs) is out


@pytest.mark.parametrize("shape,node_index,weight_shape", [
    ((2, 3), 1, (1, 3)),
    ((2, 3, 4, 5), 1, (1, 3, 1, 1)),
    ((2, 4, 3), 2, (1, 1, 3)),
    ((2, 3), np.int64(1), (1, 3)),
])
def test_apply_live_broadcasts_the_weight_along_the_neuron_axis(shape, node_index, weight_shape):
    m = live_neuron(node_index=node_index, values=[0.5, -1.0, 2.0])
    out, cand = torch.randn(shape), torch.randn(shape)
    result = MZX.apply_live_candidate_to_output(m, out, {0: cand})
    w = m.current_candidate_to_top.detach().view(weight_shape)
    assert torch.equal(result, out + cand * w)


def test_apply_live_with_a_zero_weight_and_several_candidates():
    m = live_neuron()
    out = torch.randn(2, 3)
    result = MZX.apply_live_candidate_to_output(
        neuron_module=m, out=out, candidate_nonlinear_outs={0: torch.randn(2, 3)})
    assert result is not out and torch.equal(result, out)
    with torch.no_grad():
        m.current_candidate_to_top.fill_(1.0)
    c0, c1 = torch.randn(2, 3), torch.randn(2, 3)
    # Keyed lookup: candidate 0 even when it is not first in the mapping.
    result = MZX.apply_live_candidate_to_output(m, out, {1: c1, 0: c0})
    assert torch.equal(result, out + c0)


def test_apply_live_trains_the_weight_and_not_the_candidate():
    m = live_neuron(node_index=1, values=[0.0, 0.0, 0.0])
    out = torch.randn(2, 3, 4, requires_grad=True)
    cand = torch.randn(2, 3, 4, requires_grad=True)
    grad = torch.randn(2, 3, 4)
    before = out.detach().clone()
    MZX.apply_live_candidate_to_output(m, out, {0: cand}).backward(grad)
    w = m.current_candidate_to_top
    assert torch.allclose(w.grad, (cand.detach() * grad).sum(dim=(0, 2)).view(1, 3))
    assert cand.grad is None
    assert torch.equal(out.grad, grad) and torch.equal(out.detach(), before)


# --- load_tagger_values / create_extra_tensors ------------------------------------------

def test_load_tagger_values_calls_the_dendrite_module():
    calls = []
    dm = types.SimpleNamespace(load_tagger_values=lambda: calls.append(1) or "ignored")
    assert MZX.load_tagger_values(types.SimpleNamespace(dendrite_module=dm)) is None
    assert calls == [1]


@pytest.mark.parametrize("random_weights", [True, False])
def test_create_extra_tensors_installs_fresh_containers(random_weights):
    GZV.opts.set_default_random_zvn_to_candidates(random_weights)
    dm = types.SimpleNamespace()
    assert MZX.create_extra_tensors(dendrite_module=dm) is None
    first = (dm.current_recurrent_pass_tensors, dm.current_recurrent_pass_candidate_tensors,
             dm.normal_learning_taggers)
    assert first == ([], [], {}) and type(first[2]) is dict
    assert first[0] is not first[1]
    assert dm.random_zvn_to_candidates is random_weights
    first[0].append("stale")
    MZX.create_extra_tensors(dm)
    assert dm.current_recurrent_pass_tensors == [] and dm.current_recurrent_pass_tensors is not first[0]
    assert dm.normal_learning_taggers is not first[2]


# --- init_candidates -----------------------------------------------------------------------

class Dendrites(nn.Module):
    def __init__(self, entry_shape, out_channels, random_weights, candidates=2):
        super().__init__()
        self.out_channels = out_channels
        self.random_zvn_to_candidates = random_weights
        self.dendrites_to_candidates = nn.ParameterList(
            nn.Parameter(torch.randn(entry_shape)) for _ in range(candidates))


def test_init_candidates_without_random_weights_keeps_them_bit_for_bit():
    dm = Dendrites((3, 8), 8, random_weights=False)
    before = [p.detach().clone() for p in dm.dendrites_to_candidates]
    assert MZX.init_candidates(dm, 1) is None
    assert all(torch.equal(p, b) for p, b in zip(dm.dendrites_to_candidates, before))
    assert dm.dendrites_to_candidates[1].zvn_wrapped is True
    assert not hasattr(dm.dendrites_to_candidates[0], "zvn_wrapped")


@pytest.mark.parametrize("out_channels,std", [(8, 0.5), (2, 1.0)])
def test_init_candidates_redraws_with_the_layer_deviation(out_channels, std):
    # The deviation follows the layer's neuron count, not the entry's shape.
    dm = Dendrites((4000, 8), out_channels, random_weights=True)
    entry = dm.dendrites_to_candidates[0]
    torch.manual_seed(5)
    expected = torch.empty(4000, 8).normal_(0, math.sqrt(2.0 / out_channels))
    torch.manual_seed(5)
    MZX.init_candidates(dendrite_module=dm, j=0)
    assert dm.dendrites_to_candidates[0] is entry
    assert torch.equal(entry.detach(), expected)
    assert abs(entry.detach().std().item() - std) < 0.02 * std
    assert abs(entry.detach().mean().item()) < 0.02
    assert entry.is_leaf and entry.grad_fn is None and entry.requires_grad
    assert entry.zvn_wrapped is True


def test_init_candidates_failures():
    dm = Dendrites((2, 3), 0, random_weights=True)
    before = dm.dendrites_to_candidates[0].detach().clone()
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        MZX.init_candidates(dm, 0)
    assert dm.dendrites_to_candidates[0].zvn_wrapped is True
    assert torch.equal(dm.dendrites_to_candidates[0], before)
    assert torch.is_grad_enabled()
    with pytest.raises(IndexError):
        MZX.init_candidates(dm, 2)


# --- set_zx_mode ---------------------------------------------------------------------------

def holders(count):
    return [types.SimpleNamespace(locked=torch.tensor([0.0, 7.0])) for _ in range(count)]


@pytest.mark.parametrize("mode", ["p", "N", None])
def test_set_zx_mode_other_modes_do_nothing(capsys, mode):
    GZV.opts.set_verbose(True)
    GZV.opts.set_global_candidates(3)
    dm = types.SimpleNamespace(dendrite_values=holders(3))
    assert MZX.set_zx_mode(dm, mode) is None
    assert all(h.locked.tolist() == [0.0, 7.0] for h in dm.dendrite_values)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("verbose", [True, False])
def test_set_zx_mode_n_locks_every_candidate(capsys, verbose):
    GZV.opts.set_verbose(verbose)
    GZV.opts.set_global_candidates(3)
    dm = types.SimpleNamespace(dendrite_values=holders(3))
    locks = [h.locked for h in dm.dendrite_values]
    MZX.set_zx_mode(dendrite_module=dm, mode="n")
    assert [h.locked for h in dm.dendrite_values] == locks  # in place
    assert all(h.locked.tolist() == [1.0, 7.0] for h in dm.dendrite_values)
    expected = "so calling all the things to add to layers\n" if verbose else ""
    assert capsys.readouterr().out == expected


def test_set_zx_mode_n_without_candidates_and_with_too_few_holders(capsys):
    GZV.opts.set_verbose(True)
    GZV.opts.set_global_candidates(0)
    MZX.set_zx_mode(types.SimpleNamespace(dendrite_values=[]), "n")
    assert capsys.readouterr().out == "so calling all the things to add to layers\n"
    GZV.opts.set_global_candidates(2)
    dm = types.SimpleNamespace(dendrite_values=holders(1))
    with pytest.raises(IndexError):
        MZX.set_zx_mode(dm, "n")
    assert dm.dendrite_values[0].locked[0].item() == 1.0


# --- reinitialize_for_zx -------------------------------------------------------------------

REINIT = ["normal_pass_average_d", "stat", "counts", "count", "flag", "ratio", "worst", "frac"]


@pytest.fixture
def dendrite(monkeypatch):
    monkeypatch.setattr(MZV, "get_DENDRITE_REINIT_VALUES", lambda: list(REINIT))
    return types.SimpleNamespace(
        normal_pass_average_d=torch.tensor([1.5, -2.0, 3.0]),
        parents_average_d_vector=torch.zeros(3),
        stat=torch.tensor([[float("nan"), float("inf")], [-float("inf"), 4.0]], dtype=torch.float64),
        counts=torch.tensor([3, 4], dtype=torch.int64),
        count=5, flag=True, ratio=float("inf"), worst=-2.5, frac=fractions.Fraction(3, 2),
        normal_pass_max_mean_act=torch.tensor([9.0]),
        parent_max_mean_act=torch.zeros(1),
    )


def assert_true_zeros(dm, old):
    for name in ["stat", "counts"]:
        new = getattr(dm, name)
        assert new is not old[name]
        assert new.shape == old[name].shape and new.dtype == old[name].dtype
        assert new.device == old[name].device and not new.requires_grad
        assert torch.equal(new, torch.zeros_like(old[name]))
    assert type(dm.count) is int and dm.count == 0
    assert type(dm.flag) is int and dm.flag == 0
    for name in ["ratio", "worst"]:
        value = getattr(dm, name)
        assert type(value) is float and value == 0.0 and math.copysign(1.0, value) == 1.0
    assert dm.frac == 0 and isinstance(dm.frac, fractions.Fraction)
    # The old objects are left as they were.
    assert torch.isnan(old["stat"][0, 0]) and torch.isinf(old["stat"][0, 1])
    assert old["counts"].tolist() == [3, 4]


@pytest.mark.parametrize("live", [False, True])
def test_reinitialize_zeroes_by_the_skip_rule_and_hands_over(dendrite, live):
    GZV.opts.set_learn_dendrites_live(live)
    old = dict(vars(dendrite))
    parents = dendrite.parents_average_d_vector
    assert MZX.reinitialize_for_zx(dendrite_module=dendrite) is None
    assert_true_zeros(dendrite, old)
    if live:
        assert dendrite.normal_pass_average_d is not old["normal_pass_average_d"]
        expected = [0.0, 0.0, 0.0]
    else:
        assert dendrite.normal_pass_average_d is old["normal_pass_average_d"]
        expected = [1.5, -2.0, 3.0]
    assert dendrite.normal_pass_average_d.tolist() == expected
    assert dendrite.parents_average_d_vector is parents
    assert parents.tolist() == expected and not parents.requires_grad
    assert old["normal_pass_average_d"].tolist() == [1.5, -2.0, 3.0]


def test_reinitialize_reads_the_current_skip_list(dendrite):
    stat = dendrite.stat
    MZX.NON_LIVE_SKIP_VALUES = MZX.NON_LIVE_SKIP_VALUES + ["stat"]
    MZX.reinitialize_for_zx(dendrite)
    assert dendrite.stat is stat
    GZV.opts.set_learn_dendrites_live(True)
    MZX.reinitialize_for_zx(dendrite)
    assert dendrite.stat is not stat


@pytest.mark.parametrize("doing_thing,live,expected", [
    (False, False, [0.0]),   # untouched
    (True, False, [9.0]),    # accumulated value handed over
    (True, True, [0.0]),     # source zeroed first with live learning
])
def test_reinitialize_parent_max_mean_act_only_when_doing_thing(
        monkeypatch, dendrite, doing_thing, live, expected):
    monkeypatch.setattr(MZV, "get_DENDRITE_REINIT_VALUES",
                        lambda: ["normal_pass_max_mean_act"] + REINIT)
    MZX.NON_LIVE_SKIP_VALUES = MZX.NON_LIVE_SKIP_VALUES + ["normal_pass_max_mean_act"]
    GZV.opts.set_doing_thing(doing_thing)
    GZV.opts.set_learn_dendrites_live(live)
    parent = dendrite.parent_max_mean_act
    MZX.reinitialize_for_zx(dendrite)
    assert dendrite.parent_max_mean_act is parent
    assert parent.tolist() == expected and not parent.requires_grad


def test_reinitialize_without_doing_thing_needs_no_max_mean_act(dendrite):
    del dendrite.parent_max_mean_act, dendrite.normal_pass_max_mean_act
    MZX.reinitialize_for_zx(dendrite)
    GZV.opts.set_doing_thing(True)
    with pytest.raises(AttributeError):
        MZX.reinitialize_for_zx(dendrite)


def test_reinitialize_failure_keeps_earlier_zeroing(monkeypatch, dendrite):
    monkeypatch.setattr(MZV, "get_DENDRITE_REINIT_VALUES", lambda: ["stat", "missing", "counts"])
    counts = dendrite.counts
    with pytest.raises(AttributeError):
        MZX.reinitialize_for_zx(dendrite)
    assert torch.equal(dendrite.stat, torch.zeros(2, 2, dtype=torch.float64))
    assert dendrite.counts is counts


def test_reinitialize_a_real_holder():
    holder = MZV.ZVNValueTracker("layer", [3], 1, [-1, 0])
    for name in MZV.get_DENDRITE_REINIT_VALUES():
        getattr(holder, name).fill_(float("nan"))
    holder.normal_pass_average_d.copy_(torch.tensor([0.25, 0.5, 0.75]))
    parents = holder.parents_average_d_vector
    MZX.reinitialize_for_zx(holder)
    for name in MZV.get_DENDRITE_REINIT_VALUES():
        if name not in ("normal_pass_average_d", "parents_average_d_vector"):
            assert torch.equal(getattr(holder, name), torch.zeros_like(getattr(holder, name))), name
    assert holder.parents_average_d_vector is not parents  # a reinit name: rebound, then filled
    assert holder.parents_average_d_vector.tolist() == [0.25, 0.5, 0.75]
