import collections
import types

import pytest
import torch
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvex import modules_zvx as MZX

Pair = collections.namedtuple("Pair", "a b")


def is_copy(copy, original):
    return (copy is not original and type(copy) is torch.Tensor and torch.equal(copy, original)
            and not copy.requires_grad and copy.grad_fn is None
            and copy.data_ptr() != original.data_ptr() and copy.dtype == original.dtype)


@pytest.mark.parametrize("killing", [True, False])
@pytest.mark.parametrize("empty", [[], (), {}])
def test_empty_containers_come_back_as_they_are(empty, killing):
    value, device = MZX.killer_recursive(empty, killing)
    assert value is empty and device is None


@pytest.mark.parametrize("leaf", [
    None, 3, 2.5, "text", b"raw",
    Pair(torch.ones(1), torch.ones(1)),
    torch.Size([2, 3]),
    collections.OrderedDict(t=torch.ones(1)),
    collections.defaultdict(list, t=torch.ones(1)),
    type("MyList", (list,), {})([torch.ones(1)]),
    types.SimpleNamespace(t=torch.ones(1)),
])
@pytest.mark.parametrize("killing", [True, False])
def test_leaves_pass_unchanged_without_device(leaf, killing):
    before = list(leaf.values()) if isinstance(leaf, dict) else (list(leaf) if isinstance(leaf, (list, tuple)) else None)
    value, device = MZX.killer_recursive(leaf, killing)
    assert value is leaf and device is None
    if before is not None:
        after = list(leaf.values()) if isinstance(leaf, dict) else list(leaf)
        assert all(a is b for a, b in zip(after, before))


def test_list_is_changed_in_place_with_copies():
    t1 = torch.randn(3, requires_grad=True)
    t2 = torch.randn(2, 2, dtype=torch.float64) * 1.0
    items = [t1, 3, "s", t2]
    value, device = MZX.killer_recursive(items, True)
    assert value is items
    assert is_copy(items[0], t1) and is_copy(items[3], t2)
    assert items[1] == 3 and items[2] == "s"
    assert device == t2.device
    items[0].add_(1.0)                      # the copy has its own storage
    assert not torch.equal(items[0], t1)


def test_without_killing_the_very_objects_stay():
    t1, t2 = torch.ones(1, requires_grad=True), torch.zeros(1)
    items = [t1, 3, "s", t2]
    value, device = MZX.killer_recursive(items, False)
    assert value is items and items[0] is t1 and items[3] is t2 and device == t2.device
    tup = (t1, 3, t2)
    value, device = MZX.killer_recursive(tup, 0)
    assert value is not tup and type(value) is tuple
    assert all(a is b for a, b in zip(value, tup)) and len(value) == 3


def test_nested_tuple_is_rebuilt_around_the_callers_list():
    t1, t2 = torch.ones(2, requires_grad=True), torch.zeros(2, requires_grad=True)
    inner = [t2]
    tup = (t1, inner)
    value, device = MZX.killer_recursive(tup, True)
    assert type(value) is tuple and value is not tup
    assert is_copy(value[0], t1) and value[1] is inner and is_copy(inner[0], t2)
    assert tup[0] is t1


def test_dict_keeps_its_keys_and_identity():
    t, nested = torch.ones(1, requires_grad=True), {"x": torch.zeros(2)}
    d = {"b": t, 1: nested, "n": None}
    x = nested["x"]
    value, device = MZX.killer_recursive(d, True)
    assert value is d and list(d) == ["b", 1, "n"]
    assert is_copy(d["b"], t) and d[1] is nested and is_copy(nested["x"], x) and d["n"] is None
    assert device == torch.device("cpu")


@pytest.mark.parametrize("structure, expected", [
    (lambda m, c: [c, {"k": m}, 5], "meta"),
    (lambda m, c: [{"k": m}, c], "cpu"),
    (lambda m, c: ({"a": [c, (m,)]}, Pair(c, c), "x"), "meta"),
    (lambda m, c: [m, [Pair(c, c), torch.Size([1])]], "meta"),
    (lambda m, c: [[], (), {}, Pair(m, m)], None),
])
def test_device_is_that_of_the_last_tensor_met(structure, expected):
    value, device = MZX.killer_recursive(structure(torch.empty(2, device="meta"), torch.ones(1)), False)
    assert (device if device is None else device.type) == expected
    value, device = MZX.killer_recursive(structure(torch.empty(2, device="meta"), torch.ones(1)), True)
    assert (device if device is None else device.type) == expected


def test_parameter_becomes_a_plain_detached_copy():
    p = nn.Parameter(torch.randn(3))
    value, device = MZX.killer_recursive(p, True)
    assert is_copy(value, p) and device == p.device
    value, _ = MZX.killer_recursive([p], False)
    assert value[0] is p


def test_killing_is_read_by_truth():
    t = torch.ones(1)
    assert MZX.killer_recursive([t], [])[0][0] is t
    assert MZX.killer_recursive([t], [0])[0][0] is not t


@pytest.mark.parametrize("make", [
    lambda: (lambda l: (l.append(l), l)[1])([]),
    lambda: (lambda d: (d.__setitem__("self", d), d)[1])({}),
    lambda: (lambda l: (l.append((1, l)), l)[1])([torch.ones(1)]),
])
def test_self_containing_structure_raises_recursion_error(make):
    with pytest.raises(RecursionError):
        MZX.killer_recursive(make(), True)


def test_recursion_goes_through_the_module_global(monkeypatch):
    original = MZX.killer_recursive
    seen = []

    def spy(in_vals, killing):
        seen.append(in_vals)
        return original(in_vals, killing)

    monkeypatch.setattr(MZX, "killer_recursive", spy)
    t = torch.ones(1)
    original([t, (3,)], True)
    assert seen[0] is t and seen[1] == (3,) and seen[2] == 3


def test_failure_keeps_earlier_replacements(monkeypatch):
    t = torch.ones(1, requires_grad=True)

    class Boom:
        pass

    original = MZX.killer_recursive

    def picky(in_vals, killing):
        if isinstance(in_vals, Boom):
            raise KeyError("boom")
        return original(in_vals, killing)

    monkeypatch.setattr(MZX, "killer_recursive", picky)
    items = [t, Boom(), t]
    with pytest.raises(KeyError):
        original(items, True)
    assert is_copy(items[0], t) and items[2] is t


def test_grad_killer_forwards_values_and_returns_zero_gradient():
    t = torch.randn(2, 3, requires_grad=True)
    out = MZX.grad_killer(t)
    assert torch.equal(out, t) and out.requires_grad
    (out * 3.0).sum().backward()
    assert torch.equal(t.grad, torch.zeros(2, 3))


def test_grad_killer_nan_gradient_stays_nan():
    t = torch.ones(2, requires_grad=True)
    MZX.grad_killer(t).backward(torch.tensor([float("nan"), float("inf")]))
    assert torch.isnan(t.grad).all()
    assert MZX.grad_killer(inp=t).shape == (2,)


def test_grad_killer_replacement_is_used_when_killing(monkeypatch):
    seen = []
    monkeypatch.setattr(MZX, "grad_killer", lambda inp: seen.append(inp) or inp * 2)
    t = torch.ones(1)
    value, _ = MZX.killer_recursive([t], True)
    assert seen == [t] and torch.equal(value[0], torch.full((1,), 2.0))


def test_preprocess_zx_empty():
    assert MZX.preprocess_zx() == ((), {})


@pytest.mark.parametrize("graph_mode", [True, False])
def test_preprocess_zx_follows_dendrite_graph_mode(graph_mode):
    GZV.opts.set_dendrite_graph_mode(graph_mode)
    a, b = torch.ones(2, requires_grad=True), torch.zeros(2, requires_grad=True)
    inner = [b]
    caller_kwargs = {"k": b, "more": inner}
    args2, kwargs2 = MZX.preprocess_zx(a, 1, **caller_kwargs)
    assert type(args2) is tuple and len(args2) == 2 and args2[1] == 1
    assert type(kwargs2) is dict and list(kwargs2) == ["k", "more"]
    assert caller_kwargs["k"] is b            # the unpacked mapping is untouched
    assert kwargs2["more"] is inner           # nested lists are changed in place
    if graph_mode:
        assert is_copy(args2[0], a) and is_copy(kwargs2["k"], b) and is_copy(inner[0], b)
    else:
        assert args2[0] is a and kwargs2["k"] is b and inner[0] is b


def test_preprocess_zx_reads_the_mode_once_per_part(monkeypatch):
    reads = []
    modes = iter([True, False])

    def mode():
        value = next(modes)
        reads.append(value)
        return value

    monkeypatch.setattr(GZV.opts, "get_dendrite_graph_mode", mode, raising=False)
    a, b = torch.ones(1), torch.ones(1)
    args2, kwargs2 = MZX.preprocess_zx(a, k=b)
    assert reads == [True, False]
    assert args2[0] is not a and kwargs2["k"] is b


def test_docstrings():
    assert MZX.killer_recursive.__doc__ == (
        "\n    If killing is true go through in_vals and kill all of the tensor gradients"
        "\n    If killing is false, this function is still required to return the correct device\n    ")
    assert MZX.grad_killer.__doc__ == "\n    Kills the gradient for the input tensor but keeps forward\n    "
    assert MZX.preprocess_zx.__doc__ == "\n    Applies killer to args and kwargs\n    "
