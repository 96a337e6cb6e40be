"""The stand-in under a host training loop that calls only backward, step and zero_grad."""
import copy

import pytest
import torch
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvane.utils_zorvane import neuron_modules, zorvate_model


class Block(nn.Module):
    """conv, batch norm, activation: a host's convolution block."""

    def __init__(self, cin, cout):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, 3, padding=1)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        return torch.relu(self.bn(self.conv(x)))


@pytest.fixture
def tracker():
    GZV.zvn_tracker.reset()
    yield GZV.zvn_tracker
    GZV.zvn_tracker.reset()


def make_model():
    GZV.opts.set_module_names_to_zorvate(["Block"])
    GZV.opts.set_global_candidates(2)
    torch.manual_seed(0)
    head = nn.Linear(3, 2)
    model = zorvate_model(nn.Sequential(Block(2, 3), Block(3, 3), nn.AdaptiveAvgPool2d(1), nn.Flatten(), head))
    return model, head


def batches(count):
    g = torch.Generator().manual_seed(1)
    return [(torch.randn(4, 2, 5, 5, generator=g), torch.randint(0, 2, (4,), generator=g)) for _ in range(count)]


def queued(model):
    return [h.queued() for nm in neuron_modules(model) for h in nm.dendrite_module.dendrite_values]


def candidate_weights(model):
    return [p.detach().clone() for nm in neuron_modules(model) for p in nm.dendrite_module.candidate_module.parameters()]


@pytest.mark.parametrize("accumulate", [1, 3])
def test_the_optimizer_step_trains_the_candidates(tracker, accumulate):
    model, _ = make_model()
    tracker.setup_optimizer(model, {"lr": 0.01})
    tracker.switch_to_p(model)
    optimizer, _ = tracker.setup_optimizer(model, {"lr": 0.01})
    neuron_stats = [(nm.main_module.bn.running_mean.clone(), nm.main_module.bn.running_var.clone())
                    for nm in neuron_modules(model)]
    before = candidate_weights(model)
    for step in range(2):
        for x, y in batches(accumulate):
            assert not x.requires_grad
            loss = nn.functional.cross_entropy(model(x), y)
            loss.backward()  # the data carries no graph: the first layer roots it
        # Two queue entries (output, error) per batch and candidate until the step.
        assert queued(model) == [2 * accumulate] * 4
        optimizer.step()
        assert queued(model) == [0] * 4
        optimizer.zero_grad()
    after = candidate_weights(model)
    assert all(not torch.equal(a, b) for a, b in zip(before, after))
    # The frozen neurons keep their batch-norm statistics; the candidates' own ones move.
    for nm, (mean, var) in zip(neuron_modules(model), neuron_stats):
        assert torch.equal(nm.main_module.bn.running_mean, mean) and torch.equal(nm.main_module.bn.running_var, var)
        assert nm.main_module.bn.momentum == 0.0
        assert all(c.bn.running_mean.any() for c in nm.dendrite_module.candidate_module)
    assert all(h.best_score.shape == (3,) for nm in neuron_modules(model) for h in nm.dendrite_module.dendrite_values)


def test_norm_momentum_is_given_back_in_n_mode(tracker):
    model, _ = make_model()
    model[0].main_module.bn.momentum = 0.3
    tracker.switch_to_p(model)
    optimizer, _ = tracker.setup_optimizer(model, {"lr": 0.01})
    x, y = batches(1)[0]
    nn.functional.cross_entropy(model(x), y).backward()
    optimizer.step()
    for nm in neuron_modules(model):
        for holder in nm.dendrite_module.dendrite_values:
            holder.best_score.fill_(1.0)
    tracker.switch_to_n(model)
    assert model[0].main_module.bn.momentum == 0.3 and model[1].main_module.bn.momentum == 0.1
    # The installed dendrite's batch norm is held in the next p phase, and given back after it.
    tracker.switch_to_p(model)
    assert model[0].dendrite_module.layers[0].bn.momentum == 0.0
    tracker.switch_to_n(model)
    assert model[0].dendrite_module.layers[0].bn.momentum == 0.1


@pytest.mark.parametrize("evaluation", ["eval", "no_grad"])
def test_validation_passes_in_p_mode_queue_nothing(tracker, evaluation):
    model, _ = make_model()
    tracker.switch_to_p(model)
    x, _ = batches(1)[0]
    if evaluation == "eval":
        model.eval()
        model(x.requires_grad_(True))
    else:
        with torch.no_grad():
            model(x)
    assert queued(model) == [0] * 4
    copy.deepcopy(model)


def test_untagged_parameters_keep_the_hosts_switch(tracker):
    model, head = make_model()
    head.bias.requires_grad_(False)  # a host's frozen parameter
    tracker.apply_mode(model)
    assert head.weight.requires_grad and not head.bias.requires_grad
    tracker.switch_to_p(model)
    assert not head.weight.requires_grad and not head.bias.requires_grad
    for nm in neuron_modules(model):
        for holder in nm.dendrite_module.dendrite_values:
            holder.best_score.fill_(1.0)
    tracker.switch_to_n(model)
    assert head.weight.requires_grad and not head.bias.requires_grad


def test_a_score_drops_pairs_left_unstepped(tracker):
    model, _ = make_model()
    tracker.switch_to_p(model)
    x, y = batches(1)[0]
    nn.functional.cross_entropy(model(x), y).backward()
    assert all(queued(model))
    tracker.add_validation_score(0.5, model)
    assert queued(model) == [0] * 4
    copy.deepcopy(model)
