"""One p-mode epoch against one n-mode epoch of the same zorvated network and data.

Networks: the demo's MLP on the digits data set, and a small conv net on random
32x32 images. Each figure is the median over several runs, on one CPU thread.
"""
import os
import statistics
import sys
import time
from collections import OrderedDict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "base"), os.path.join(ROOT, "examples")]

import torch  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from torch import nn  # noqa: E402

from zorvane import globals_zorvane as GZV  # noqa: E402
from zorvane.utils_zorvane import zorvate_model  # noqa: E402

from demo import BATCH, train_epoch  # noqa: E402  (the demo's training loop)

RUNS = 5


def digits_mlp():
    digits = load_digits()
    x = torch.tensor(digits.data, dtype=torch.float32) / 16.0
    y = torch.tensor(digits.target, dtype=torch.long)
    net = nn.Sequential(OrderedDict([("hidden", nn.Linear(64, 8)), ("relu", nn.ReLU()),
                                     ("out", nn.Linear(8, 10))]))
    return net, x, y


def conv_net():
    x = torch.randn(512, 3, 32, 32)
    y = torch.randint(0, 10, (512,))
    net = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                        nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                        nn.Flatten(), nn.Linear(32, 10))
    return net, x, y


def epoch(model, optimizer, tracker, x, y):
    train_epoch(model, optimizer, x, y, torch.Generator().manual_seed(0), tracker)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def measure(make, candidates):
    GZV.opts.reset()
    GZV.opts.set_global_candidates(candidates)
    tracker = GZV.zvn_tracker
    tracker.reset()
    torch.manual_seed(0)
    plain, x, y = make()
    plain_opt = torch.optim.Adam(plain.parameters(), lr=0.01)
    torch.manual_seed(0)
    model = zorvate_model(make()[0])
    n_opt, _ = tracker.setup_optimizer(model, {"lr": 0.01})
    plain_times, n_times = [], []
    for run in range(RUNS + 1):  # run 0 warms up
        t_plain = timed(lambda: epoch(plain, plain_opt, None, x, y))
        t_n = timed(lambda: epoch(model, n_opt, tracker, x, y))
        if run:
            plain_times.append(t_plain)
            n_times.append(t_n)
    tracker.switch_to_p(model)
    p_opt, _ = tracker.setup_optimizer(model, {"lr": 0.01})
    p_times = [timed(lambda: epoch(model, p_opt, tracker, x, y)) for _ in range(RUNS + 1)][1:]
    tracker.reset()
    GZV.opts.reset()
    return statistics.median(plain_times), statistics.median(n_times), statistics.median(p_times)


def main():
    torch.set_num_threads(1)
    print("median of %d runs, 1 thread, batch %d" % (RUNS, BATCH))
    print("%-26s %10s %12s %12s %12s %8s" % ("network", "candidates", "plain [ms]", "n epoch [ms]",
                                              "p epoch [ms]", "p / n"))
    for label, make in (("digits MLP 64-8-10", digits_mlp), ("conv net 32x32, 512 imgs", conv_net)):
        for candidates in (1, 4):
            plain, n_time, p_time = measure(make, candidates)
            print("%-26s %10d %12.1f %12.1f %12.1f %8.2f" % (label, candidates, plain * 1e3, n_time * 1e3,
                                                           p_time * 1e3, p_time / n_time))


if __name__ == "__main__":
    main()
