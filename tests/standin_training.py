"""Small stand-in networks, an attribute-holder module, and a training loop through dendrite
rounds, for the tests and benchmarks."""
import torch
import torch.nn.functional as F
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvane.utils_zorvane import zorvate_model

BATCH = 32


class Holder(nn.Module):
    """A module whose members are the keyword arguments, set in order; forward is the identity."""

    def __init__(self, **members):
        super().__init__()
        for name, value in members.items():
            setattr(self, name, value)

    def forward(self, x):
        return x


class Name(str):
    """A member name that is not exactly a str, nor are the paths made from it."""

    def __radd__(self, other):
        return Name(str.__add__(other, self))


class Listed(Holder):
    """A module whose __dir__ lists the given names, repeats included."""

    def __init__(self, names, **members):
        super().__init__(**members)
        self.names = names

    def __dir__(self):
        return self.names


def linear_net():
    """The small plain linear network (seed 0): 6 -> 5 -> 3."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(6, 5), nn.Tanh(), nn.Linear(5, 3))


def train_epoch(model, optimizer, features, labels, shuffle, tracker=None):
    """One pass over the training set in batches of BATCH; returns the mean loss. In p mode the
    inputs require grad; the tracker's optimizer trains the candidates and clears their queues."""
    model.train()
    total = 0.0
    for batch in torch.randperm(len(labels), generator=shuffle).split(BATCH):
        inputs = features[batch]
        if tracker is not None and tracker.member_vars["mode"] == "p":
            inputs.requires_grad_(True)
        loss = F.cross_entropy(model(inputs), labels[batch])
        loss.backward()
        optimizer.step()
        optimizer.zero_grad()
        total += loss.item() * len(batch)
    return total / len(labels)


def train_with_rounds(net, x, y, rounds=2, candidates=2, lr=0.01):
    """Zorvates ``net`` and trains it until ``rounds`` dendrites are installed per layer
    (one epoch per mode); returns the trained network in eval mode."""
    GZV.opts.set_global_candidates(candidates)
    GZV.opts.set_n_epochs_per_phase(1)
    GZV.opts.set_p_epochs_per_phase(1)
    GZV.opts.set_max_dendrites(rounds)
    tracker = GZV.zvn_tracker
    tracker.reset()
    model = zorvate_model(net)
    optimizer, _ = tracker.setup_optimizer(model, {"lr": lr})
    shuffle = torch.Generator().manual_seed(0)
    complete = False
    while not complete:
        train_epoch(model, optimizer, x, y, shuffle, tracker)
        model, restructured, complete = tracker.add_validation_score(0.5, model)
        if restructured:
            optimizer, _ = tracker.setup_optimizer(model, {"lr": lr})
    return model.eval()


def small_net(kind, batch=16):
    """A small plain network ("linear" or "conv"), an input batch and class labels (seed 0)."""
    if kind == "linear":
        net = linear_net()
        x = torch.randn(batch, 6)
    else:
        torch.manual_seed(0)
        net = nn.Sequential(nn.Conv2d(2, 3, 3, padding=1), nn.ReLU(), nn.Conv2d(3, 4, 3, padding=1),
                            nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(4, 3))
        x = torch.randn(batch, 2, 5, 5)
    return net, x, torch.randint(0, 3, (batch,))
