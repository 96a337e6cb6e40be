"""How the module-tree walks scale with the number of modules.

The network: a Sequential of blocks, each a small module holding a zorvated
Linear 8-8 with two dendrites and a ReLU as attributes (13 modules a block),
so the walks read members of non-container modules all the way down. For each
size (modules counted by net.modules()) the best of a few runs of:

- blockwise_network on a fresh deep copy (the copy made outside the timing),
- clean_net, zx_save_net (into a temporary folder), zx_count_params,
- copy.deepcopy of the same network: a baseline that grows linearly.

Besides seconds, each line shows the time per module relative to the smallest
size: about 1 everywhere means linear scaling, a figure that doubles with the
size means quadratic. The ratio to the deepcopy baseline of the same size and
run is shown too.

Recorded on one machine (seconds, best of 3; in brackets the per-module time
relative to 300 modules), before and after listed-path membership and the
path stack became constant-time tests:

    modules  blockwise_network    clean_net         zx_save_net       zx_count_params
             before  after        before  after     before  after     before  after
    300      0.050   0.047        0.111   0.090     0.164   0.134     0.135   0.121
    599      0.102   0.092        0.205   0.175     0.286   0.258     0.268   0.246
    1197     0.212   0.190        0.386   0.365     0.561   0.595     0.539   0.487
    2393     0.452   0.394        0.845   0.848     1.395   1.353     1.272   1.205
    4785     1.001   0.792        1.970   1.774     2.758   2.724     2.737   2.489
    9569     2.897   1.639        5.226   3.609     9.291   5.672     6.197   5.086
             [1.80]  [1.09]       [1.48]  [1.26]    [1.77]  [1.32]    [1.44]  [1.32]

    python benchmarks/bench_walk_scaling.py [blocks ...]   (default 23 46 92 184 368 736:
    about 300, 600, 1200, 2400, 4800 and 9600 modules)
"""
import copy
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "base")]

import torch  # noqa: E402
from torch import nn  # noqa: E402

from zorvane import utils_zorvane as UZV  # noqa: E402
from zorvex import blockwise_zvx as BZV  # noqa: E402
from zorvex import utils_zvx as UTZ  # noqa: E402

RUNS = 3


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(8, 8)
        self.act = nn.ReLU()

    def forward(self, x):
        return self.act(self.fc(x))


def network(blocks):
    torch.manual_seed(0)
    plain = nn.Sequential(*[Block() for _ in range(blocks)])
    return UZV.add_untrained_dendrites(UZV.zorvate_model(plain), 2)


def best(fn, prepare=lambda: None, runs=RUNS):
    times = []
    for _ in range(runs):
        arg = prepare()
        start = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - start)
    return min(times)


def measure(blocks, folder):
    net = network(blocks)
    modules = len(list(net.modules()))
    fresh = lambda: copy.deepcopy(net)  # noqa: E731
    figures = {
        "deepcopy": best(lambda _: copy.deepcopy(net)),
        "blockwise_network": best(BZV.blockwise_network, fresh),
        "clean_net": best(UTZ.clean_net, fresh),
        "zx_save_net": best(lambda _: UTZ.zx_save_net(net, folder, "bench")),
        "zx_count_params": best(lambda _: UTZ.zx_count_params(net)),
    }
    return modules, figures


def main(sizes):
    folder = tempfile.mkdtemp(prefix="zx_walk_bench_")
    try:
        rows = [measure(blocks, folder) for blocks in sizes]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    first_modules, first = rows[0]
    names = [name for name in first if name != "deepcopy"]
    print("modules -> seconds (best of %d); [per-module time relative to %d modules; x deepcopy]"
          % (RUNS, first_modules))
    print("%-8s %-12s" % ("modules", "deepcopy") + "".join("%-32s" % name for name in names))
    for modules, figures in rows:
        cells = []
        for name in names:
            per_module = (figures[name] / modules) / (first[name] / first_modules)
            cells.append("%-32s" % ("%.3f [%.2f; x%.2f]" % (figures[name], per_module,
                                                            figures[name] / figures["deepcopy"])))
        print("%-8d %-12s" % (modules, "%.3f" % figures["deepcopy"]) + "".join(cells))


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [23, 46, 92, 184, 368, 736])
