"""Digits through two dendrite rounds, compared with plain training.

A small MLP learns scikit-learn's bundled digits data set. Each round trains the
neurons (n mode), then trains dendrite candidates on the frozen network (p mode)
and installs the best candidate of every layer. The same network is then trained
for the same number of epochs without dendrites, from the same seed and data.
"""
import os
import sys
import time
from collections import OrderedDict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "base")]

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from torch import nn  # noqa: E402

from zorvane import globals_zorvane as GZV  # noqa: E402
from zorvane.utils_zorvane import neuron_modules, zorvate_model  # noqa: E402

SEED = 0
HIDDEN = 8
BATCH = 32
OPTIMIZER_KWARGS = {"lr": 0.01}
TEST_SIZE = 360


def load_data():
    digits = load_digits()
    features = torch.tensor(digits.data, dtype=torch.float32) / 16.0
    labels = torch.tensor(digits.target, dtype=torch.long)
    order = torch.randperm(len(labels), generator=torch.Generator().manual_seed(SEED))
    test, train = order[:TEST_SIZE], order[TEST_SIZE:]
    return features[train], labels[train], features[test], labels[test]


def make_mlp():
    torch.manual_seed(SEED)
    return nn.Sequential(OrderedDict([
        ("hidden", nn.Linear(64, HIDDEN)),
        ("relu", nn.ReLU()),
        ("out", nn.Linear(HIDDEN, 10)),
    ]))


def train_epoch(model, optimizer, features, labels, shuffle, tracker=None):
    """One pass over the training set; returns the mean loss."""
    model.train()
    total = 0.0
    for batch in torch.randperm(len(labels), generator=shuffle).split(BATCH):
        inputs = features[batch]
        if tracker is not None and tracker.member_vars["mode"] == "p":
            inputs.requires_grad_(True)
        loss = F.cross_entropy(model(inputs), labels[batch])
        loss.backward()
        if tracker is not None:
            tracker.after_backward(model)
        optimizer.step()
        if tracker is not None:
            tracker.zero_grad(model, optimizer)
        else:
            optimizer.zero_grad()
        total += loss.item() * len(batch)
    return total / len(labels)


def accuracy(model, features, labels):
    model.eval()
    with torch.no_grad():
        return (model(features).argmax(1) == labels).float().mean().item()


def configure():
    GZV.opts.set_global_candidates(4)
    GZV.opts.set_n_epochs_per_phase(10)
    GZV.opts.set_p_epochs_per_phase(5)
    GZV.opts.set_max_dendrites(2)


def train_with_dendrites(data):
    train_x, train_y, test_x, test_y = data
    tracker = GZV.zvn_tracker
    tracker.reset()
    model = zorvate_model(make_mlp())
    tracker.set_optimizer(torch.optim.Adam)
    optimizer, _ = tracker.setup_optimizer(model, OPTIMIZER_KWARGS)
    shuffle = torch.Generator().manual_seed(SEED)
    epoch = 0
    print("epoch  mode  train loss  test acc  best candidate score per layer")
    while True:
        epoch += 1
        mode = tracker.member_vars["mode"]
        loss = train_epoch(model, optimizer, train_x, train_y, shuffle, tracker)
        acc = accuracy(model, test_x, test_y)
        model, restructured, complete = tracker.add_validation_score(acc, model)
        scores = ""
        if mode == "p":
            scores = "  ".join("%s %.6f" % item for item in tracker.get_current_zx_scores().items())
        print("%5d  %4s  %10.4f  %8.4f  %s" % (epoch, mode, loss, acc, scores))
        if restructured:
            dendrites = [nm.dendrite_module.num_dendrites for nm in neuron_modules(model)]
            print("       -> mode %s, dendrites per layer %s" % (tracker.member_vars["mode"], dendrites))
            optimizer, _ = tracker.setup_optimizer(model, OPTIMIZER_KWARGS)
        if complete:
            return model, epoch, loss, acc


def train_without_dendrites(data, epochs):
    train_x, train_y, test_x, test_y = data
    model = make_mlp()
    optimizer = torch.optim.Adam(model.parameters(), **OPTIMIZER_KWARGS)
    shuffle = torch.Generator().manual_seed(SEED)
    for _ in range(epochs):
        loss = train_epoch(model, optimizer, train_x, train_y, shuffle)
    return model, loss, accuracy(model, test_x, test_y)


def main():
    start = time.time()
    torch.set_num_threads(1)  # tiny tensors: threads cost more than they give
    torch.manual_seed(SEED)
    configure()
    data = load_data()
    print("digits: %d training and %d test samples, MLP 64-%d-10, seed %d"
          % (len(data[1]), len(data[3]), HIDDEN, SEED))
    model, epochs, loss, acc = train_with_dendrites(data)
    _, plain_loss, plain_acc = train_without_dendrites(data, epochs)
    print()
    print("after %d epochs            train loss  test acc" % epochs)
    print("with dendrites              %10.4f  %8.4f" % (loss, acc))
    print("without dendrites           %10.4f  %8.4f" % (plain_loss, plain_acc))

    # Export, save, reload and parameter count of the trained model go here.

    print("finished in %.1f s" % (time.time() - start))


if __name__ == "__main__":
    main()
