"""Saving and loading a network in each model-file form against the raw libraries.

The network: an MLP 512-1024-1024-10, zorvated, with two dendrites per layer
(about 4.8 million inference parameters, 19 MB). Each figure is the best of
several runs, a form and its baselines run in turn, all in one process on one
folder of the same disk.

- copy / conversion: what zx_save_net does before it writes (the deep copy, then
  the blockwise and refresh walks), timed apart.
- save: zx_save_net of the already cleaned network, with the copy and the
  conversion replaced by the identity through the module globals, so only the
  write is timed (temporary file, fsync, rename included), against
  safetensors.torch.save_file and torch.save of the same state dictionary, and
  against the same raw write made durable the same way (fsync and rename).
- load: load_net into a network of the inference structure (the strict
  load_state_dict included), against load_file / torch.load of the same
  state dictionary followed by the same load_state_dict.
"""
import os
import shutil
import sys
import tempfile
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "base")]

import torch  # noqa: E402
from safetensors.torch import load_file, save_file  # noqa: E402
from torch import nn  # noqa: E402

from zorvane import globals_zorvane as GZV  # noqa: E402
from zorvane import utils_zorvane as UZV  # noqa: E402
from zorvex import bareload as BL  # noqa: E402
from zorvex import blockwise_zvx as BZV  # noqa: E402
from zorvex import utils_zvx as UTZ  # noqa: E402

RUNS = 11
FORMS = {"pickled": (False, False), "safetensors": (True, False), "weight-tying": (True, True)}


def network():
    torch.manual_seed(0)
    plain = nn.Sequential(nn.Linear(512, 1024), nn.ReLU(), nn.Linear(1024, 1024), nn.ReLU(),
                          nn.Linear(1024, 10))
    return UZV.add_untrained_dendrites(UZV.zorvate_model(plain), 2)


def best(fn, runs=RUNS):
    return best_of(fn, runs=runs)[0]


def best_of(*fns, runs=RUNS):
    """Best time of each function, the functions run in turn so that they share conditions."""
    times = [[] for _ in fns]
    for _ in range(runs):
        for fn, spent in zip(fns, times):
            start = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - start)
    return [min(spent) for spent in times]


def identity(net):
    return net


def durable(write, path):
    """write(temporary), fsync, rename onto path: what an atomic model-file write costs."""
    def run():
        temp = path + ".tmp"
        write(temp)
        fd = os.open(temp, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        os.replace(temp, path)
        fd = os.open(os.path.dirname(path), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    return run


def main():
    torch.set_num_threads(1)
    GZV.opts.set_global_candidates(1)
    net = network()
    folder = tempfile.mkdtemp(dir=os.path.join(ROOT, "build"))
    try:
        copy_time = best(lambda: UZV.deep_copy_zvn(net))
        convert_time = best(lambda: BL.refresh_net(UZV.deep_copy_zvn(BZV.blockwise_network(
            UZV.deep_copy_zvn(net))))) - copy_time
        cleaned = UTZ.clean_net(UZV.deep_copy_zvn(net))
        state = cleaned.state_dict()
        params = sum(p.numel() for p in cleaned.parameters())
        size = sum(t.numel() * t.element_size() for t in state.values())
        print("network: %d inference parameters, state dictionary %.1f MB"
              % (params, size / 1e6))
        print("deep copy %.1f ms, conversion (walks and their copy) %.1f ms, reported apart"
              % (copy_time * 1e3, convert_time * 1e3))
        path = os.path.join(folder, "raw.pt")
        fresh = UTZ.clean_net(network())
        raw_saves = {
            "torch.save": lambda: torch.save(state, path),
            "safetensors save_file": lambda: save_file(state, path),
        }
        synced_saves = {
            "torch.save": durable(lambda p: torch.save(state, p), path),
            "safetensors save_file": durable(lambda p: save_file(state, p), path),
        }
        raw_loads = {
            "torch.load": lambda: fresh.load_state_dict(torch.load(path)),
            "safetensors load_file": lambda: fresh.load_state_dict(load_file(path)),
        }
        print()
        print("%-13s %5s %7s  %-22s %7s %6s  %14s %6s" % (
            "form", "", "ms", "raw baseline", "ms", "ratio", "raw+fsync ms", "ratio"))
        UTZ.BZV = types.SimpleNamespace(blockwise_network=identity)
        UTZ.BL = types.SimpleNamespace(refresh_net=identity)
        UTZ.UZV = types.SimpleNamespace(
            deep_copy_zvn=identity,
            save_model_with_weight_tying=UZV.save_model_with_weight_tying,
            load_model_with_weight_tying=UZV.load_model_with_weight_tying,
            load_net_from_dict=UZV.load_net_from_dict)
        try:
            for form, (safe, tying) in FORMS.items():
                GZV.opts.set_using_safe_tensors(safe)
                GZV.opts.set_weight_tying_experimental(tying)
                save_base = "safetensors save_file" if safe else "torch.save"
                load_base = "safetensors load_file" if safe else "torch.load"
                save, raw_save, synced_save = best_of(
                    lambda: UTZ.zx_save_net(cleaned, folder, "m"), raw_saves[save_base],
                    synced_saves[save_base])
                load, raw_load = best_of(lambda: UTZ.load_net(fresh, folder, "m_zvn"),
                                         raw_loads[load_base])
                print("%-13s %5s %7.1f  %-22s %7.1f %5.2fx  %14.1f %5.2fx" % (
                    form, "save", save * 1e3, save_base, raw_save * 1e3, save / raw_save,
                    synced_save * 1e3, save / synced_save))
                print("%-13s %5s %7.1f  %-22s %7.1f %5.2fx" % (
                    form, "load", load * 1e3, load_base, raw_load * 1e3, load / raw_load))
        finally:
            UTZ.BZV, UTZ.BL, UTZ.UZV = BZV, BL, UZV
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
