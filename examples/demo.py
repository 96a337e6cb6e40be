"""Digits through two dendrite rounds, compared with plain training, then exported.

A small MLP learns scikit-learn's bundled digits data set. Each round trains the
neurons (n mode), then trains dendrite candidates on the frozen network (p mode)
and installs the best candidate of every layer. The same network is then trained
for the same number of epochs without dendrites, from the same seed and data, and
so is a plain network whose hidden layer is widened to about the size of the
dendrite network. Finally the trained network is cleaned into its inference form,
saved, and reloaded into a network rebuilt from the plain definition alone.
"""
import os
import sys
import tempfile
import time
from collections import OrderedDict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "base")]

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from torch import nn  # noqa: E402

from zorvane import globals_zorvane as GZV  # noqa: E402
from zorvane.utils_zorvane import add_untrained_dendrites, neuron_modules, zorvate_model  # noqa: E402
from zorvex import utils_zvx as UTZ  # noqa: E402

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


def make_mlp(hidden=HIDDEN):
    torch.manual_seed(SEED)
    return nn.Sequential(OrderedDict([
        ("hidden", nn.Linear(64, hidden)),
        ("relu", nn.ReLU()),
        ("out", nn.Linear(hidden, 10)),
    ]))


def train_epoch(model, optimizer, features, labels, shuffle, tracker=None):
    """One pass over the training set; returns the mean loss.

    ``tracker`` is accepted as callers pass it; the loop is the same in both modes (in p mode
    the neuron modules make the input batch a graph root themselves).
    """
    model.train()
    total = 0.0
    for batch in torch.randperm(len(labels), generator=shuffle).split(BATCH):
        inputs = features[batch]
        loss = F.cross_entropy(model(inputs), labels[batch])
        loss.backward()
        optimizer.step()  # the tracker's optimizer trains the candidates first, then clears their queues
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


def train_without_dendrites(data, epochs, hidden=HIDDEN):
    train_x, train_y, test_x, test_y = data
    model = make_mlp(hidden)
    optimizer = torch.optim.Adam(model.parameters(), **OPTIMIZER_KWARGS)
    shuffle = torch.Generator().manual_seed(SEED)
    for _ in range(epochs):
        loss = train_epoch(model, optimizer, train_x, train_y, shuffle)
    return model, loss, accuracy(model, test_x, test_y)


def count(net, training=False):
    GZV.opts.set_count_training_params(training)
    return UTZ.zx_count_params(net)


def cascade_and_output_weights(model):
    """Weights between the installed dendrites and into the neurons (placeholders left out)."""
    total = 0
    for nm in neuron_modules(model):
        total += nm.dendrites_to_top[-1].numel()
        total += sum(w.numel() for w in list(nm.dendrite_module.dendrites_to_dendrites)[1:])
    return total


def export(model, data):
    """Clean, save, reload into a network rebuilt from the plain definition, compare."""
    test_x, test_y = data[2], data[3]
    dendrites = max(nm.dendrite_module.num_dendrites for nm in neuron_modules(model))
    with tempfile.TemporaryDirectory() as folder:
        UTZ.zx_save_net(model, folder, "digits")
        size = os.path.getsize(os.path.join(folder, "digits_zvn.pt"))
        fresh = UTZ.clean_net(add_untrained_dendrites(zorvate_model(make_mlp()), dendrites))
        fresh = UTZ.load_net(fresh, folder, "digits_zvn")
    model.eval()
    with torch.no_grad():
        difference = (fresh(test_x) - model(test_x)).abs().max().item()
    print()
    print("export: inference checkpoint digits_zvn.pt, safetensors, %d bytes" % size)
    print("  rebuilt from the plain definition with %d untrained dendrites per layer, cleaned, loaded"
          % dendrites)
    print("  reloaded: test acc %.4f (trained %.4f), largest output difference %.1e"
          % (accuracy(fresh, test_x, test_y), accuracy(model, test_x, test_y), difference))


def main():
    start = time.time()
    torch.set_num_threads(1)  # tiny tensors: threads cost more than they give
    torch.manual_seed(SEED)
    configure()
    data = load_data()
    print("digits: %d training and %d test samples, MLP 64-%d-10, seed %d"
          % (len(data[1]), len(data[3]), HIDDEN, SEED))
    model, epochs, loss, acc = train_with_dendrites(data)
    plain, plain_loss, plain_acc = train_without_dendrites(data, epochs)
    inference = count(model)
    real = inference + cascade_and_output_weights(model)
    # A plain 64-h-10 network has 75 h + 10 parameters: h for about the same size.
    wide_hidden = round((real - 10) / 75)
    wide, wide_loss, wide_acc = train_without_dendrites(data, epochs, wide_hidden)
    print()
    print("after %d epochs                train loss  test acc  weights" % epochs)
    rows = [("with dendrites", loss, acc, real),
            ("without dendrites", plain_loss, plain_acc, count(plain)),
            ("without, widened to 64-%d-10" % wide_hidden, wide_loss, wide_acc, count(wide))]
    for label, row_loss, row_acc, weights in rows:
        print("%-30s %10.4f  %8.4f  %7d" % (label, row_loss, row_acc, weights))
    print()
    print("parameter counts (zx_count_params)")
    print("  plain 64-%d-10                          %5d" % (HIDDEN, count(plain)))
    print("  dendrite network, training form        %5d  (fresh candidates included)"
          % count(model, training=True))
    print("  dendrite network, inference form       %5d  (main and dendrite layers; the %d cascade"
          % (inference, real - inference))
    print("                                                and output weights are buffers)")
    export(model, data)

    print("finished in %.1f s" % (time.time() - start))


if __name__ == "__main__":
    main()
