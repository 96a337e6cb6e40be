"""A trained stand-in network converted, refreshed and run for inference."""
import copy
import io

import pytest
import torch
from torch import nn

from standin_training import small_net, train_with_rounds
from zorvane.utils_zorvane import neuron_modules
from zorvex import bareload as BL
from zorvex import blockwise_zvx as BZV


@pytest.fixture(autouse=True)
def sequential_by_default():
    BL.doing_threading = False
    yield
    BL.doing_threading = False


def make(kind):
    return small_net(kind, 32)


@pytest.fixture(scope="module", params=["linear", "conv"])
def trained(request):
    net, x, y = make(request.param)
    model = train_with_rounds(net, x, y)
    assert all(nm.dendrite_module.num_dendrites == 2 for nm in neuron_modules(model))
    with torch.no_grad():
        expected = model(x)
    BZV.blockwise_network(model)
    refreshed = BL.refresh_net(copy.deepcopy(model))
    return refreshed, x, expected


def threaded_modules(net):
    return [m for m in net.modules() if type(m) is BL.ZVNModulePyThread]


def outputs(net, x, threaded):
    BL.doing_threading = threaded
    with torch.no_grad():
        return net(x)


@pytest.mark.parametrize("threaded", [False, True])
def test_refreshed_network_gives_trained_outputs(trained, threaded):
    net, x, expected = trained
    assert len(threaded_modules(net)) == (3 if x.dim() == 4 else 2)
    assert not any(type(m).__name__ in ("ZVNLayer", "ZVNNeuronModule") for m in net.modules())
    torch.testing.assert_close(outputs(net, x, threaded), expected)


@pytest.mark.parametrize("threaded", [False, True])
def test_copies_saves_and_moves(trained, threaded):
    net, x, expected = trained
    torch.testing.assert_close(outputs(copy.deepcopy(net), x, threaded), expected)
    buf = io.BytesIO()
    torch.save(net, buf)
    buf.seek(0)
    torch.testing.assert_close(outputs(torch.load(buf, weights_only=False), x, threaded), expected)
    wide = copy.deepcopy(net).to(torch.float64)
    torch.testing.assert_close(outputs(wide, x.double(), threaded), expected.double(), rtol=1e-5, atol=1e-6)
    keys = net.state_dict().keys()
    for name, module in net.named_modules():
        if type(module) is BL.ZVNModulePyThread:
            assert name + ".skip_weights" in keys
            assert module.skip_weights.shape[0] == 2


@pytest.mark.filterwarnings("ignore::FutureWarning")
def test_trace_with_threading_on(trained):
    net, x, expected = trained
    BL.doing_threading = True
    traced = torch.jit.trace(net, x[:4])
    torch.testing.assert_close(traced(x[4:]), expected[4:])
    with torch.no_grad():
        traced = torch.jit.trace(net, x[:4])
    torch.testing.assert_close(traced(x[4:]), expected[4:])
