import types

import pytest
import torch

from zorvane import globals_zorvane as GZV
from zorvex import modules_zvx as MZX

LEAK_LINE = ("%s called backward but didn't clear the previous error.\n"
             "This can cause a memory leak.\n"
             "If it is, make sure you are calling optimizer.step() and zero_grad() each iteration.\n"
             "You may need to reduce the total batches in gradient accumulation if this is intentional.\n")


def make_holder(name="layer", devices=2):
    return types.SimpleNamespace(layer_name=name, this_node_index=1, this_output_dimensions=[-1, 0],
                                 dendrite_outs=[[] for _ in range(devices)],
                                 current_parent_d=[[] for _ in range(devices)])


def lines(capsys):
    out = capsys.readouterr().out
    return out.split("\n")[:-1] if out else []


@pytest.fixture
def calls(monkeypatch):
    """Replaces the module global get_tuples_and_mult with a recorder."""
    seen = []

    def fake(val, values):
        seen.append((val, values, torch.is_grad_enabled()))
        return [0], [1, -1], 2

    monkeypatch.setattr(MZX, "get_tuples_and_mult", fake)
    return seen


# ---- filter_backward_zx ----

def test_n_mode_queues_nothing_but_reads_the_shapes(calls, capsys):
    GZV.opts.set_extra_verbose(True)
    holders = [make_holder("h0"), make_holder("h1")]
    grad = torch.ones(2, 3)
    assert MZX.filter_backward_zx(grad, holders) is None
    assert calls == [(grad, holders[0], False)]
    assert all(h.current_parent_d == [[], []] and not hasattr(h, "device") for h in holders)
    assert lines(capsys) == ["h0 completing backward"]


def test_p_mode_queues_a_detached_view_per_candidate(calls, capsys):
    GZV.zvn_tracker.member_vars["mode"] = "p"
    GZV.opts.set_global_candidates(2)
    GZV.opts.set_extra_verbose(True)
    holders = [make_holder("h0"), make_holder("h1"), make_holder("h2")]
    grad = torch.randn(2, 3, requires_grad=True) * 1.0
    MZX.filter_backward_zx(val=grad, values=holders)
    queued = [h.current_parent_d[0][0] for h in holders[:2]]
    for q in queued:
        assert q is not grad and not q.requires_grad and q.grad_fn is None
        assert q.data_ptr() == grad.data_ptr() and torch.equal(q, grad)
    assert queued[0] is not queued[1]
    assert [h.device for h in holders[:2]] == [0, 0]
    assert holders[2].current_parent_d == [[], []] and not hasattr(holders[2], "device")
    assert len(calls) == 1 and calls[0][2] is False    # shapes read under no_grad
    assert torch.is_grad_enabled()
    assert lines(capsys) == ["h0 appending parent d and setting device",
                             "h1 appending parent d and setting device",
                             "h0 completing backward"]


def test_learn_mode_off_queues_nothing_yet_warns_of_leaks(capsys):
    GZV.zvn_tracker.member_vars["mode"] = "p"
    GZV.opts.set_dendrite_learn_mode(False)
    GZV.opts.set_debugging_memory_leak(True)
    h = make_holder("lin")
    old = torch.zeros(2, 3)
    h.current_parent_d[0].append(old)
    h.dendrite_outs[0].extend([torch.zeros(1)] * 3)
    MZX.filter_backward_zx(torch.ones(2, 3), [h])
    assert h.current_parent_d[0] == [old] and not hasattr(h, "device")
    assert capsys.readouterr().out == (
        LEAK_LINE % "lin" + "\n" + "Dendrite outs and neuron errors are currently stacked (3/1) times\n")


def test_second_backward_without_step_warns_and_stacks(capsys):
    GZV.zvn_tracker.member_vars["mode"] = "p"
    GZV.opts.set_debugging_memory_leak(True)
    h = make_holder("lin")
    MZX.filter_backward_zx(torch.ones(2, 3), [h])
    assert capsys.readouterr().out == ""
    MZX.filter_backward_zx(torch.ones(2, 3), [h])
    assert lines(capsys) == (LEAK_LINE % "lin").split("\n") + [
        "Dendrite outs and neuron errors are currently stacked (0/1) times"]
    assert len(h.current_parent_d[0]) == 2


def test_zero_candidates_still_read_holder_zero(calls):
    GZV.zvn_tracker.member_vars["mode"] = "p"
    GZV.opts.set_global_candidates(0)
    h = make_holder()
    MZX.filter_backward_zx(torch.ones(2, 3), [h])
    assert h.current_parent_d == [[], []] and not hasattr(h, "device")
    with pytest.raises(IndexError):
        MZX.filter_backward_zx(torch.ones(2, 3), [])


def test_short_holder_list_keeps_earlier_appends():
    GZV.zvn_tracker.member_vars["mode"] = "p"
    GZV.opts.set_global_candidates(3)
    holders = [make_holder(), make_holder()]
    with pytest.raises(IndexError):
        MZX.filter_backward_zx(torch.ones(2, 3), holders)
    assert [len(h.current_parent_d[0]) for h in holders] == [1, 1]


def test_fixed_sizes_leave_the_triple_on_holder_zero_only():
    GZV.opts.set_fixed_input_sizes(True)
    GZV.zvn_tracker.member_vars["mode"] = "p"
    GZV.opts.set_global_candidates(2)
    holders = []
    for _ in range(2):
        h = make_holder()
        h.full_mult_cache = torch.tensor([2])
        h.math_tuple_cache = torch.tensor([0, -1])
        h.view_tuple_cache = torch.tensor([1, -1])
        holders.append(h)
    MZX.filter_backward_zx(torch.ones(2, 3), holders)
    assert holders[0]._tuples_py_cache == ([0], [1, -1], 2)
    assert not hasattr(holders[1], "_tuples_py_cache")


@pytest.mark.parametrize("result", [([0], [1]), ([0], [1], 2, 3), None])
def test_triple_must_unpack_into_three(monkeypatch, result):
    monkeypatch.setattr(MZX, "get_tuples_and_mult", lambda val, values: result)
    with pytest.raises((ValueError, TypeError)):
        MZX.filter_backward_zx(torch.ones(2, 3), [make_holder()])


def test_as_a_backward_hook():
    GZV.zvn_tracker.member_vars["mode"] = "p"
    h = make_holder()
    x = torch.randn(4, 3, requires_grad=True)
    y = x * 2.0
    y.register_hook(lambda g: MZX.filter_backward_zx(g, [h]))
    (y * torch.arange(3.0)).sum().backward()
    assert torch.equal(h.current_parent_d[0][0], torch.arange(3.0).expand(4, 3))
    assert h.device == 0


# ---- apply_zx_zero ----

@pytest.mark.parametrize("errors, outs, errors_after, outs_after, cleared, retained", [
    (0, 0, 0, [], "", False),
    (0, 1, 0, [0], "", False),
    (0, 3, 0, [0, 1, 2], "", False),
    (1, 1, 0, [], "12", False),
    (2, 2, 0, [], "1122", False),
    (1, 3, 0, [2], "122", True),
    (2, 5, 0, [4], "112222", True),
    (1, 0, 1, [], "", False),
    (3, 1, 3, [0], "", False),
])
def test_apply_zx_zero_outcomes(capsys, errors, outs, errors_after, outs_after, cleared, retained):
    GZV.opts.set_verbose(True)
    GZV.opts.set_extra_verbose(True)
    h = make_holder("conv")
    h.device = 1
    err_items = [torch.full((1,), float(k)) for k in range(errors)]
    out_items = [torch.full((1,), float(k)) for k in range(outs)]
    h.current_parent_d[1].extend(err_items)
    h.dendrite_outs[1].extend(out_items)
    untouched = torch.zeros(1)
    h.dendrite_outs[0].append(untouched)
    h.current_parent_d[0].append(untouched)
    inner_e, inner_o = h.current_parent_d[1], h.dendrite_outs[1]

    assert MZX.apply_zx_zero(types.SimpleNamespace(dendrite_values=[h, make_holder()])) is None

    assert h.current_parent_d[1] is inner_e and h.dendrite_outs[1] is inner_o
    assert len(inner_e) == errors_after and all(a is b for a, b in zip(inner_e, err_items))
    assert len(inner_o) == len(outs_after)
    assert all(a is out_items[k] for a, k in zip(inner_o, outs_after))
    assert h.dendrite_outs[0] == [untouched] and h.current_parent_d[0] == [untouched]
    expected = ["clearing out values in zero_grad"]
    if retained:
        expected.append("conv retaining::dendrite_outs")
    expected += ["conv cleared:: " + cleared,
                 "dendrite_outs and current_parent_d lenghts are now: %d/%d" % (len(outs_after), errors_after)]
    assert lines(capsys) == expected


@pytest.mark.parametrize("device", ["absent", None])
def test_apply_zx_zero_without_device_does_nothing(capsys, device):
    GZV.opts.set_verbose(True)
    GZV.opts.set_extra_verbose(True)
    h = make_holder()
    if device != "absent":
        h.device = device
    h.current_parent_d[0].append(torch.zeros(1))
    h.dendrite_outs[0].append(torch.zeros(1))
    MZX.apply_zx_zero(types.SimpleNamespace(dendrite_values=[h]))
    assert capsys.readouterr().out == ""
    assert len(h.current_parent_d[0]) == 1 and len(h.dendrite_outs[0]) == 1


def test_apply_zx_zero_quiet_and_holder_zero_only(capsys):
    h0, h1 = make_holder("a"), make_holder("b")
    for h in (h0, h1):
        h.device = 0
        h.current_parent_d[0].append(torch.zeros(1))
        h.dendrite_outs[0].extend([torch.zeros(1), torch.ones(1)])
    MZX.apply_zx_zero(types.SimpleNamespace(dendrite_values=[h0, h1]))
    assert capsys.readouterr().out == ""
    assert len(h0.current_parent_d[0]) == 0 and torch.equal(h0.dendrite_outs[0][0], torch.ones(1))
    assert len(h1.current_parent_d[0]) == 1 and len(h1.dendrite_outs[0]) == 2


def test_apply_zx_zero_verbose_layer_name_as_text(capsys):
    GZV.opts.set_verbose(True)
    h = make_holder(("a", 1))
    h.device = 0
    MZX.apply_zx_zero(types.SimpleNamespace(dendrite_values=[h]))
    assert lines(capsys)[0] == "('a', 1) cleared:: "


# ---- check_dendrite_outs ----

def test_check_dendrite_outs_empty_raises_after_its_lines(capsys):
    h = make_holder("fc1")
    h.current_parent_d[0].append(torch.zeros(1))
    with pytest.raises(RuntimeError) as info:
        MZX.check_dendrite_outs(h, 0)
    assert str(info.value) == "Dendrite does not have output Value for layer fc1"
    assert lines(capsys) == [
        "Dendrite does not have output Value for layer fc1",
        "This can be caused by your model being in eval mode when you call loss.backwards()"]


def test_check_dendrite_outs_with_outputs_is_silent(capsys):
    h = make_holder("fc1")
    h.dendrite_outs[1].append(torch.zeros(1))
    assert MZX.check_dendrite_outs(values=h, device_index=1) is None
    assert capsys.readouterr().out == ""
    with pytest.raises(RuntimeError):
        MZX.check_dendrite_outs(h, 0)
