"""Parameter roles: the parameter_type tag on every parameter of a tree or on a module's own."""
import types

import pytest
import torch
from torch import nn

from zorvex import modules_zvx as MZX


class Stop(BaseException):
    """Outside the Exception family: must not be swallowed."""


class Outer(nn.Module):
    def __init__(self):
        super().__init__()
        self.own = nn.Parameter(torch.zeros(2))
        self._private = nn.Parameter(torch.zeros(1))
        self.child = nn.Linear(2, 2)

    @property
    def broken_value(self):
        raise ValueError("unreadable")

    @property
    def broken_attr(self):
        raise AttributeError("unreadable")

    @property
    def alias(self):
        # A parameter of another module reached through an attribute of this one.
        return self.child.bias


def tags(module):
    return {name: getattr(p, "parameter_type", None) for name, p in module.named_parameters()}


FIXED = [
    (MZX.set_neuron_parameters, "neuron"),
    (MZX.set_dendrite_parameters, "dendrite"),
    (MZX.set_candidate_parameters, "candidate"),
    (MZX.set_ignored_parameters, "ignored"),
]

DOCS = {
    "set_parameters": "Initialize parameters ZX by setting parameter_type for all parameters",
    "set_main_parameters":
        "Initialize parameters ZX by setting parameter_type for only top-level parameters",
    "set_neuron_parameters": "Neuron parameters train during n mode",
    "set_dendrite_parameters":
        "dendrite parameters train during n mode if learn_dendrites_live is true",
    "set_candidate_parameters": "candidate parameters train during p mode",
    "set_ignored_parameters": "ignored parameters never train",
}


@pytest.mark.parametrize("name", list(DOCS))
def test_docstrings(name):
    assert getattr(MZX, name).__doc__ == "\n    " + DOCS[name] + "\n    "


@pytest.mark.parametrize("fn,role", FIXED)
def test_fixed_roles_tag_every_parameter_of_the_tree(fn, role):
    m = Outer()
    assert fn(m) is None
    assert tags(m) == {"own": role, "_private": role, "child.weight": role, "child.bias": role}


def test_set_parameters_stores_any_value_and_takes_keywords():
    m = Outer()
    marker = object()
    assert MZX.set_parameters(module=m, parameter_type=marker) is None
    assert all(p.parameter_type is marker for p in m.parameters())
    MZX.set_parameters(m, 7)
    assert set(tags(m).values()) == {7}


def test_set_parameters_reads_named_parameters_with_defaults():
    calls = []
    params = [types.SimpleNamespace(), types.SimpleNamespace()]

    def named_parameters(*args, **kwargs):
        calls.append((args, kwargs))
        return iter([("a", params[0]), ("b", params[1])])

    MZX.set_parameters(types.SimpleNamespace(named_parameters=named_parameters), "neuron")
    assert calls == [((), {})]
    assert [p.parameter_type for p in params] == ["neuron", "neuron"]


def test_set_main_parameters_tags_only_the_module_own_parameters():
    m = Outer()
    assert MZX.set_main_parameters(module=m) is None
    assert tags(m) == {"own": "neuron", "_private": "neuron", "child.weight": None,
                       "child.bias": "neuron"}


def test_set_main_parameters_lets_non_exception_errors_through():
    class Halting(Outer):
        @property
        def halting(self):
            raise Stop()

    with pytest.raises(Stop):
        MZX.set_main_parameters(Halting())


def test_last_tag_wins():
    m = Outer()
    MZX.set_neuron_parameters(m)
    MZX.set_candidate_parameters(m)
    assert set(tags(m).values()) == {"candidate"}
    MZX.set_main_parameters(m)
    assert tags(m) == {"own": "neuron", "_private": "neuron", "child.weight": "candidate",
                       "child.bias": "neuron"}


def test_shared_parameter_has_one_tag():
    shared = nn.Parameter(torch.ones(3))
    a, b = nn.Module(), nn.Module()
    a.w, b.w = shared, shared
    both = nn.Sequential(a, b)
    assert [name for name, _ in both.named_parameters()] == ["0.w"]
    MZX.set_dendrite_parameters(a)
    MZX.set_ignored_parameters(b)
    assert shared.parameter_type == "ignored"
    MZX.set_main_parameters(a)
    assert b.w.parameter_type == "neuron"


def test_module_without_parameters():
    m = nn.Sequential(nn.ReLU())
    for fn in (MZX.set_main_parameters, *[f for f, _ in FIXED]):
        assert fn(m) is None
    assert MZX.set_parameters(m, "neuron") is None


@pytest.mark.parametrize("fn,role", FIXED)
def test_fixed_roles_call_the_current_set_parameters(monkeypatch, fn, role):
    calls = []
    monkeypatch.setattr(MZX, "set_parameters", lambda module, parameter_type:
                        calls.append((module, parameter_type)) or "ignored result")
    m = Outer()
    assert fn(module=m) is None
    assert calls == [(m, role)]
    assert set(tags(m).values()) == {None}


def test_failures_keep_the_tags_already_set():
    with pytest.raises(AttributeError):
        MZX.set_parameters(object(), "neuron")

    class Frozen:
        __slots__ = ()

    first = types.SimpleNamespace()
    holder = types.SimpleNamespace(
        named_parameters=lambda: iter([("a", first), ("b", Frozen()), ("c", types.SimpleNamespace())]))
    with pytest.raises(AttributeError):
        MZX.set_parameters(holder, "candidate")
    assert first.parameter_type == "candidate"
