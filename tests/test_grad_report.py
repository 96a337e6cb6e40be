"""check_requires_grad and debug_print_grad_modules."""
import pytest
import torch
from torch import nn

from zorvex import utils_zvx as U

from standin_training import Holder as Box


def frozen(module):
    for p in module.parameters(recurse=False):
        p.requires_grad_(False)
    return module


def report(capsys, net, depth=0, name="net"):
    assert U.debug_print_grad_modules(net, depth, name) is None
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("module, expected", [
    (nn.ReLU(), False),
    (frozen(nn.Linear(2, 2)), False),
    (nn.Linear(2, 2), True),
    (Box(inner=nn.Linear(2, 2), own=nn.Parameter(torch.zeros(1), requires_grad=False)), True),
    (Box(inner=frozen(nn.Linear(2, 2))), False),
])
def test_check_requires_grad(module, expected):
    assert U.check_requires_grad(module) is expected


def test_report_lines_in_pre_order(capsys):
    net = nn.Sequential(nn.Linear(2, 2), Box(body=frozen(nn.Linear(2, 2)), gate=nn.Linear(2, 1)),
                        frozen(nn.Linear(2, 2)), nn.ReLU())
    net[1].scale = torch.ones(2)  # non-module members give no line
    net[1].count = 3
    assert report(capsys, net, 0, "net") == [
        "net: has req grads: 1",
        "net.0: has req grads: 1",
        "net.1: has req grads: 1",
        "net.1.body: has req grads: 0",
        "net.1.gate: has req grads: 1",
        "net.2: has req grads: 0",
        "net.3: has req grads: 0",
    ]


def test_shared_modules_are_reported_per_path(capsys):
    shared = nn.Linear(2, 2)
    assert report(capsys, Box(a=shared, b=shared), name="r") == [
        "r: has req grads: 1", "r.a: has req grads: 1", "r.b: has req grads: 1"]
    # named_children yields a module held in two slots once, under the first slot.
    assert report(capsys, nn.Sequential(shared, nn.ReLU(), shared), name="s") == [
        "s: has req grads: 1", "s.0: has req grads: 1", "s.1: has req grads: 0"]


def test_self_references_and_cycles_end(capsys):
    seq = nn.Sequential(nn.ReLU())
    seq.append(seq)
    assert report(capsys, seq, name="s") == ["s: has req grads: 0", "s.0: has req grads: 0"]
    box = Box(leaf=nn.ReLU())
    object.__setattr__(box, "me", box)
    child = Box()
    object.__setattr__(child, "owner", box)  # back to an ancestor
    box.child = child
    assert report(capsys, box, name="b") == [
        "b: has req grads: 0", "b.child: has req grads: 0", "b.leaf: has req grads: 0"]


def test_depth_never_limits_and_is_passed_down(capsys, monkeypatch):
    net = Box(a=Box(b=Box(c=nn.Linear(1, 1))))
    depths = []
    original = U.debug_print_grad_modules

    def recording(net, depth, name_so_far):
        depths.append(depth)
        return original(net, depth, name_so_far)
    monkeypatch.setattr(U, "debug_print_grad_modules", recording)
    assert report(capsys, net, -7, "x")[-1] == "x.a.b.c: has req grads: 1"
    assert depths == [-7, -6, -5, -4]


def test_members_whose_read_fails_are_skipped(capsys):
    class Odd(nn.Module):
        def __init__(self):
            super().__init__()
            self.ok = nn.Linear(1, 1)

        @property
        def broken(self):
            raise RuntimeError("unreadable")

        def __dir__(self):
            return ["broken", 3, "ok", "missing"]
    assert report(capsys, Odd(), name="o") == ["o: has req grads: 1", "o.ok: has req grads: 1"]


def test_late_bound_check_and_errors_after_printed_lines(capsys, monkeypatch):
    monkeypatch.setattr(U, "check_requires_grad", lambda m: isinstance(m, nn.ReLU))
    assert report(capsys, nn.ModuleList([nn.ReLU(), nn.Linear(1, 1)]), name="m") == [
        "m: has req grads: 0", "m.0: has req grads: 1", "m.1: has req grads: 0"]
    monkeypatch.undo()
    # The walk path is joined with "+": a root path that is no text fails at the first child.
    with pytest.raises(TypeError):
        U.debug_print_grad_modules(nn.Sequential(nn.ReLU()), 0, 5)
    assert capsys.readouterr().out == "5: has req grads: 0\n"
    with pytest.raises(AttributeError):
        U.debug_print_grad_modules(object(), 0, "x")
    with pytest.raises(TypeError):
        U.debug_print_grad_modules(nn.ReLU(), 0)


def test_deep_tree_raises_recursion_error(capsys):
    net = nn.ReLU()
    for _ in range(20000):
        net = Box(inner=net)
    with pytest.raises(RecursionError):
        U.debug_print_grad_modules(net, 0, "")
