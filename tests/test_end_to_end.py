"""The zorvex mode driven end to end through the stand-in base package."""
import math

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvane.utils_zorvane import neuron_modules, zorvate_model
from zorvex import modules_zvx as MZX

from standin_training import small_net

LR = {"lr": 0.01}


pytestmark = pytest.mark.usefixtures("one_thread")


@pytest.fixture(autouse=True)
def tracker():
    GZV.zvn_tracker.reset()
    yield GZV.zvn_tracker
    GZV.zvn_tracker.reset()


def make_net(kind):
    net, x, y = small_net(kind)
    return zorvate_model(net), x, y


def holders(model):
    return [h for nm in neuron_modules(model) for h in nm.dendrite_module.dendrite_values]


def queue_lengths(model):
    return [(len(h.dendrite_outs[0]), len(h.current_parent_d[0])) for h in holders(model)]


def role_params(model, *roles):
    return {name: p for name, p in model.named_parameters()
            if getattr(p, "parameter_type", "neuron") in roles}


def run_batch(model, optimizer, tracker, x, y):
    """One training batch as a training script runs it; returns the loss."""
    if tracker.member_vars["mode"] == "p":
        x = x.clone().requires_grad_(True)
    loss = F.cross_entropy(model(x), y)
    loss.backward()
    tracker.after_backward(model)
    optimizer.step()
    tracker.zero_grad(model, optimizer)
    return loss.item()


def run_epoch(model, optimizer, tracker, x, y):
    losses = [run_batch(model, optimizer, tracker, x[i:i + 8], y[i:i + 8]) for i in (0, 8)]
    assert all(count == (0, 0) for count in queue_lengths(model))
    return losses


@pytest.mark.parametrize("train_candidates", [True, False], ids=["step", "zero-only"])
def test_p_batch_fills_and_empties_the_queues(tracker, train_candidates):
    GZV.opts.set_global_candidates(2)
    model, x, y = make_net("linear")
    with torch.no_grad():
        n_output = model(x)
    tracker.switch_to_p(model)
    optimizer, _ = tracker.setup_optimizer(model, LR)
    with torch.no_grad():
        assert torch.equal(model.eval()(x), n_output)
    model.train()
    candidates = role_params(model, "candidate")
    before = {name: p.detach().clone() for name, p in candidates.items()}
    assert queue_lengths(model) == [(0, 0)] * 4

    loss = F.cross_entropy(model(x.clone().requires_grad_(True)), y)
    assert queue_lengths(model) == [(1, 0)] * 4
    loss.backward()
    assert queue_lengths(model) == [(1, 1)] * 4
    assert all(h.device == 0 for h in holders(model))
    if train_candidates:
        tracker.after_backward(model)
        assert queue_lengths(model) == [(0, 0)] * 4
        for nm in neuron_modules(model):
            for layer in nm.dendrite_module.candidate_module:
                assert layer.weight.grad is not None and layer.weight.grad.abs().sum() > 0
        optimizer.step()
    tracker.zero_grad(model, optimizer)
    assert queue_lengths(model) == [(0, 0)] * 4
    changed = [not torch.equal(before[name], p) for name, p in candidates.items() if name.endswith("weight")]
    assert all(changed) if train_candidates else not any(changed)
    assert all(p.grad is None for p in model.parameters())


def test_roles_follow_the_mode_and_keep_ignored_frozen(tracker):
    GZV.opts.set_learn_dendrites_live(True)
    model, _, _ = make_net("linear")
    MZX.set_ignored_parameters(model[2].main_module)
    tracker.setup_optimizer(model, LR)
    learning = {name for name, p in model.named_parameters() if p.requires_grad}
    # The output weights of the (not yet installed) dendrites train with the neurons.
    assert learning == {"0.main_module.weight", "0.main_module.bias",
                        "0.dendrites_to_top.0", "2.dendrites_to_top.0"}
    tracker.switch_to_p(model)
    optimizer, _ = tracker.setup_optimizer(model, LR)
    learning = {id(p) for p in model.parameters() if p.requires_grad}
    assert learning == {id(p) for p in role_params(model, "candidate").values()}
    assert learning == {id(p) for group in optimizer.param_groups for p in group["params"]}
    assert id(model[0].current_candidate_to_top) in learning
    assert not any(p.requires_grad for p in model[2].main_module.parameters())


def assert_unchanged(snapshot, params):
    for name, value in snapshot.items():
        assert torch.equal(value, params[name]), name


def snapshot(params):
    return {name: p.detach().clone() for name, p in params.items()}


@pytest.mark.parametrize("kind", ["linear", "conv"])
@pytest.mark.parametrize("setting", ["running_average", "live"])
def test_whole_cycle_two_rounds(tracker, kind, setting):
    GZV.opts.set_global_candidates(2)
    GZV.opts.set_n_epochs_per_phase(1)
    GZV.opts.set_p_epochs_per_phase(2)
    GZV.opts.set_max_dendrites(2)
    live = setting == "live"
    if live:
        GZV.opts.set_learn_dendrites_live(True)
    else:
        GZV.opts.set_running_average_zx(True)
    model, x, y = make_net(kind)
    optimizer, _ = tracker.setup_optimizer(model, LR)
    nms = neuron_modules(model)

    for round_index in range(2):
        losses = run_epoch(model, optimizer, tracker, x, y)
        assert all(math.isfinite(loss) for loss in losses)
        model, restructured, complete = tracker.add_validation_score(0.5, model)
        assert (restructured, complete) == (True, False)
        assert tracker.member_vars["mode"] == "p"
        optimizer, _ = tracker.setup_optimizer(model, LR)
        for nm in nms:
            for cascade in nm.dendrite_module.dendrites_to_candidates:
                assert cascade.shape == (round_index, nm.out_channels)

        frozen = snapshot(role_params(model, "neuron", "dendrite"))
        candidates = [list(nm.dendrite_module.candidate_module) for nm in nms]
        candidates_before = [[snapshot(dict(layer.named_parameters())) for layer in layers]
                             for layers in candidates]
        if round_index == 1:
            assert_cascade_feeds_candidates(nms[0], x[:8])
        while tracker.member_vars["mode"] == "p":
            run_epoch(model, optimizer, tracker, x, y)
            assert_unchanged(frozen, dict(model.named_parameters()))
            model, restructured, complete = tracker.add_validation_score(0.5, model)
        for layers, before in zip(candidates, candidates_before):
            assert any(not torch.equal(old[name], p) for layer, old in zip(layers, before)
                       for name, p in layer.named_parameters())
        optimizer, _ = tracker.setup_optimizer(model, LR)

        for nm, old in zip(nms, candidates):
            dm = nm.dendrite_module
            assert dm.num_dendrites == round_index + 1
            assert any(dm.layers[round_index] is layer for layer in old)
            assert [tuple(w.shape) for w in dm.dendrites_to_dendrites] == \
                [(1, 1, 1)] + [(k, nm.out_channels) for k in range(round_index + 1)]
            assert [tuple(w.shape) for w in nm.dendrites_to_top] == [(round_index + 1, nm.out_channels)]
            assert dm.num_cycles.tolist() == [round_index + 1]
            assert all(h.queued() == 0 for h in dm.dendrite_values)
        installed = snapshot(role_params(model, "dendrite"))
        out_weights = {name: p.detach().clone() for name, p in model.named_parameters()
                       if "dendrites_to_top" in name}
        losses = run_epoch(model, optimizer, tracker, x, y)
        assert all(math.isfinite(loss) for loss in losses)
        params = dict(model.named_parameters())
        assert all(not torch.equal(value, params[name]) for name, value in out_weights.items())
        assert any(not torch.equal(value, params[name]) for name, value in installed.items()) == live

    model, restructured, complete = tracker.add_validation_score(0.5, model)
    assert (restructured, complete) == (False, True)


def assert_cascade_feeds_candidates(nm, x):
    """Changing the installed dendrite's output changes every candidate's output, through
    the cascade weights only."""
    dm = nm.dendrite_module

    def candidate_outputs():
        nm(x)  # candidates queue only from passes that build a graph
        outs = [h.dendrite_outs[0].pop().detach() for h in dm.dendrite_values]
        assert all(h.queued() == 0 for h in dm.dendrite_values)
        return outs

    def with_shifted_dendrite():
        bias = dm.layers[0].bias
        saved_bias = bias.detach().clone()
        with torch.no_grad():
            bias += 1.0
        try:
            return candidate_outputs()
        finally:
            with torch.no_grad():
                bias.copy_(saved_bias)

    base = candidate_outputs()
    shifted = with_shifted_dendrite()
    assert all(not torch.equal(a, b) for a, b in zip(base, shifted))
    saved = [w.detach().clone() for w in dm.dendrites_to_candidates]
    with torch.no_grad():
        for w in dm.dendrites_to_candidates:
            w.zero_()
    try:
        unweighted, shifted = candidate_outputs(), with_shifted_dendrite()
        assert all(torch.equal(a, b) for a, b in zip(unweighted, shifted))
    finally:
        with torch.no_grad():
            for w, value in zip(dm.dendrites_to_candidates, saved):
                w.copy_(value)


def test_p_phase_ends_when_no_candidate_improves(tracker):
    GZV.opts.set_n_epochs_per_phase(1)
    GZV.opts.set_p_epochs_per_phase(5)
    GZV.opts.set_max_dendrites(1)
    GZV.opts.set_zvn_improvement_threshold_raw(1e9)
    model, x, y = make_net("linear")
    optimizer, _ = tracker.setup_optimizer(model, LR)
    seen = []
    while True:
        mode = tracker.member_vars["mode"]
        run_epoch(model, optimizer, tracker, x, y)
        model, restructured, complete = tracker.add_validation_score(0.0, model)
        seen.append((mode, restructured, complete))
        if complete:
            break
        if restructured:
            optimizer, _ = tracker.setup_optimizer(model, LR)
    assert seen == [("n", True, False), ("p", True, False), ("n", False, True)]
    assert [nm.dendrite_module.num_dendrites for nm in neuron_modules(model)] == [1, 1]
