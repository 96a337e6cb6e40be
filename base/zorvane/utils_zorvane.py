"""Network conversion helpers of the stand-in."""
import torch
from torch import nn

from zorvane.modules_zorvane import ZVNNeuronModule

WRAPPED_TYPES = (nn.Linear, nn.Conv2d)


def zorvate_model(net, prefix=""):
    """Wrap every Linear and Conv2d layer of ``net`` in a neuron module, in place."""
    for name, child in list(net.named_children()):
        full = prefix + name
        if isinstance(child, WRAPPED_TYPES):
            setattr(net, name, ZVNNeuronModule(child, full))
        else:
            zorvate_model(child, full + ".")
    return net


def neuron_modules(net):
    return [m for m in net.modules() if isinstance(m, ZVNNeuronModule)]


def string_to_tensor(text):
    """The character codes of ``text`` as a one-dimensional integer tensor."""
    return torch.tensor([ord(c) for c in text], dtype=torch.long)
