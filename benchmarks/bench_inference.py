"""Inference forward of one trained stand-in network in its four forms.

The network (Linear(W, W), ReLU, Linear(W, W), ReLU, Linear(W, 10), every Linear
wrapped) is trained through D dendrite rounds; then, on one input batch, each
form's forward under no_grad in eval mode is timed against the wrapped network's:
the blockwise form, the refreshed network with sequential layers and with worker
threads. Figures are medians of interleaved runs, as ratios to the wrapped network
(below 1.0 is faster).
"""
import copy
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "base"), os.path.join(ROOT, "tests")]

import torch  # noqa: E402
from torch import nn  # noqa: E402

from standin_training import train_with_rounds  # noqa: E402
from zorvane import globals_zorvane as GZV  # noqa: E402
from zorvex import bareload as BL  # noqa: E402
from zorvex import blockwise_zvx as BZV  # noqa: E402

DENDRITES = (1, 2, 4)
WIDTHS = (64, 1024)
BATCH = 128
RUNS = 15
TARGET_SECONDS = 0.02  # per timed run


def trained_forms(dendrites, width):
    GZV.opts.reset()
    torch.manual_seed(0)
    net = nn.Sequential(nn.Linear(width, width), nn.ReLU(), nn.Linear(width, width), nn.ReLU(),
                        nn.Linear(width, 10))
    x = torch.randn(128, width)
    y = torch.randint(0, 10, (128,))
    torch.set_num_threads(os.cpu_count())
    wrapped = train_with_rounds(net, x, y, rounds=dendrites)
    blockwise = BZV.blockwise_network(copy.deepcopy(wrapped))
    refreshed = BL.refresh_net(copy.deepcopy(blockwise))
    return wrapped, blockwise, refreshed


def runner(model, threaded):
    def run(x):
        BL.doing_threading = threaded
        return model(x)
    return run


def measure(forms, x):
    """Median seconds per call of each form, runs interleaved."""
    with torch.no_grad():
        reference = forms["wrapped"](x)
        for name, fn in forms.items():
            torch.testing.assert_close(fn(x), reference, rtol=1e-4, atol=1e-5)
        start = time.perf_counter()
        forms["wrapped"](x)
        calls = max(1, int(TARGET_SECONDS / max(time.perf_counter() - start, 1e-6)))
        times = {name: [] for name in forms}
        for _ in range(RUNS):
            for name, fn in forms.items():
                start = time.perf_counter()
                for _ in range(calls):
                    fn(x)
                times[name].append((time.perf_counter() - start) / calls)
    return {name: statistics.median(values) for name, values in times.items()}


def main():
    all_threads = os.cpu_count()
    print("batch %d; ratios to the wrapped network (eval, no_grad); wrapped time per call in ms" % BATCH)
    print("%9s %6s %8s %10s %10s %11s %11s" % ("dendrites", "width", "threads", "wrapped ms",
                                               "blockwise", "sequential", "threaded"))
    for dendrites in DENDRITES:
        for width in WIDTHS:
            wrapped, blockwise, refreshed = trained_forms(dendrites, width)
            forms = {"wrapped": wrapped, "blockwise": blockwise,
                     "sequential": runner(refreshed, False), "threaded": runner(refreshed, True)}
            x = torch.randn(BATCH, width)
            for threads in (1, all_threads):
                torch.set_num_threads(threads)
                t = measure(forms, x)
                base = t["wrapped"]
                print("%9d %6d %8d %10.3f %10.2f %11.2f %11.2f" % (
                    dendrites, width, threads, base * 1e3, t["blockwise"] / base,
                    t["sequential"] / base, t["threaded"] / base), flush=True)
    BL.doing_threading = False


if __name__ == "__main__":
    main()
