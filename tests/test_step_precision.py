"""The training step against a float64 rendering of its formulas, batch after batch.

Two candidates of one layer see the same neuron error, as in a p-mode batch; each
is compared with a float64 twin driven through the plain-PyTorch rendering.
"""
import copy
import itertools
import types

import pytest
import torch
from torch import nn

import reference_formulas as ref
from zorvane import globals_zorvane as GZV
from zorvane import modules_zorvane as MZV
from zorvex import modules_zvx as MZX

STATS = ["normal_pass_average_d", "parents_average_d_vector", "prev_dendrite_candidate_average",
         "prev_dendrite_candidate_correlation", "prev_dendrite_candidate_pearson",
         "current_batch_pearson", "initialized", "best_score"]
RANDOM_STATS = ["normal_pass_average_d", "parents_average_d_vector",
                "prev_dendrite_candidate_average", "prev_dendrite_candidate_correlation",
                "prev_dendrite_candidate_pearson"]
LAYERS = {
    # layer, input shape, storage shape, axis markers
    "linear": (lambda: nn.Linear(12, 7), (16, 12), [7], [-1, 0]),
    "conv": (lambda: nn.Conv2d(3, 4, 3, padding=1), (4, 3, 6, 6), [4], [-1, 0, -1, -1]),
}
CUBE = list(itertools.product([False, True], repeat=5))


def cube_id(s):
    names = ["running", "by_mean", "normalized", "live", "fixed"]
    return "-".join(n for n, on in zip(names, s) if on) or "defaults"


def close64(got, want, scale=0.0):
    """Within float32 rounding of the float64 value; `scale` is the magnitude of
    the terms of a sum, whose rounding bounds the error of a cancelling entry."""
    return got.shape == want.shape and torch.allclose(got.double(), want, rtol=1e-5,
                                                      atol=1e-6 * (1.0 + scale))


def candidate(layout, dtype):
    make, _, storage, markers = LAYERS[layout]
    layer = make()
    holder = MZV.ZVNValueTracker("layer", storage, 1, markers, dtype=torch.float32)
    ref.randomize(holder, *RANDOM_STATS)
    twin_holder = MZV.ZVNValueTracker("layer", storage, 1, markers, dtype=torch.float64)
    for name in RANDOM_STATS:
        getattr(twin_holder, name).copy_(getattr(holder, name))
    return layer, holder, copy.deepcopy(layer).double(), twin_holder


@pytest.mark.parametrize("layout", sorted(LAYERS))
@pytest.mark.parametrize("settings", CUBE, ids=cube_id)
def test_trajectory_within_float32_rounding_of_float64(layout, settings):
    running, by_mean, normalized, live, fixed = settings
    for name, value in [("running_average_zx", running), ("correlations_by_mean", by_mean),
                        ("normalized_covariance", normalized), ("learn_dendrites_live", live),
                        ("fixed_input_sizes", fixed), ("initial_correlation_batches", 2)]:
        getattr(GZV.opts, "set_" + name)(value)
    in_shape = LAYERS[layout][1]
    pairs = [candidate(layout, torch.float32) for _ in range(2)]
    for step in range(5):
        x = torch.randn(in_shape)
        outs = [torch.tanh(layer(x)) for layer, *_ in pairs]
        grad = torch.randn_like(outs[0]) * 0.1
        for (layer, holder, *_), out in zip(pairs, outs):
            if fixed:
                holder.fill_shape_caches(grad)
            holder.device = 0
            holder.current_parent_d[0].append(grad.detach())
            holder.dendrite_outs[0].append(out)
        with torch.enable_grad():
            for _, holder, *_ in pairs:
                MZX.apply_zx_grads(types.SimpleNamespace(dendrite_values=[holder]))
        for layer, holder, twin, twin_holder in pairs:
            ref.calculate_and_backwards(twin_holder, grad.double(), torch.tanh(twin(x.double())))
            for got, want in zip(layer.parameters(), twin.parameters()):
                assert close64(got.grad, want.grad, want.grad.abs().max().item()), (step, "gradient")
            for name in STATS:
                assert close64(getattr(holder, name), getattr(twin_holder, name)), (step, name)
            assert holder.current_parent_d == [[]] and holder.dendrite_outs == [[]]
            # The same candidate on both sides for the next batch.
            with torch.no_grad():
                for p, q in zip(layer.parameters(), twin.parameters()):
                    p -= 0.01 * p.grad
                    q.copy_(p)
                    p.grad = q.grad = None
