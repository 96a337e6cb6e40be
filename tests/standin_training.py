"""A stand-in network trained through dendrite rounds, for the export tests and benchmarks."""
import os
import sys

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))

from torch import nn  # noqa: E402

from zorvane import globals_zorvane as GZV  # noqa: E402
from zorvane.utils_zorvane import zorvate_model  # noqa: E402

from demo import train_epoch  # noqa: E402  (the demo's training loop)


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
    torch.manual_seed(0)
    if kind == "linear":
        net = nn.Sequential(nn.Linear(6, 5), nn.Tanh(), nn.Linear(5, 3))
        x = torch.randn(batch, 6)
    else:
        net = nn.Sequential(nn.Conv2d(2, 3, 3, padding=1), nn.ReLU(), nn.Conv2d(3, 4, 3, padding=1),
                            nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(4, 3))
        x = torch.randn(batch, 2, 5, 5)
    return net, x, torch.randint(0, 3, (batch,))
