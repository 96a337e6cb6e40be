"""p step against n step of yolov8n (built from its yaml) with every Conv block
wrapped: 64 px images, batch 8, ultralytics' own detection loss, one thread.

A step is the host loop's: forward, loss, backward, optimizer step and
zero_grad. The p and n models are twins built from the same seed; their steps
run in turns and each figure is the median over the timed steps.

Run: PYTHONPATH=$PWD:$PWD/base:$PWD/tests .venv/bin/python benchmarks/bench_yolo_step.py
"""
import argparse
import os
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(HERE), os.path.join(os.path.dirname(HERE), "base"),
                os.path.join(os.path.dirname(HERE), "tests")]

import yolo_env  # noqa: E402,F401  (ultralytics offline, before it is imported)
import torch  # noqa: E402
from ultralytics.cfg import DEFAULT_CFG_DICT  # noqa: E402
from ultralytics.nn.tasks import DetectionModel  # noqa: E402
from zorvane import globals_zorvane as GZV  # noqa: E402
from zorvane.utils_zorvane import neuron_modules, zorvate_model  # noqa: E402

from bench_core import steps_in_turns  # noqa: E402


def make_batch(size=8, pixels=64, boxes=3):
    g = torch.Generator().manual_seed(1)
    count = size * boxes
    xy = torch.rand(count, 2, generator=g) * 0.6 + 0.2
    wh = torch.rand(count, 2, generator=g) * 0.2 + 0.1
    return {"img": torch.rand(size, 3, pixels, pixels, generator=g),
            "batch_idx": torch.arange(size).repeat_interleave(boxes).float(),
            "cls": torch.randint(0, 80, (count, 1), generator=g).float(),
            "bboxes": torch.cat([xy, wh], 1)}


def make_model():
    torch.manual_seed(0)
    model = DetectionModel("yolov8n.yaml", verbose=False)
    model.args = types.SimpleNamespace(**{k: DEFAULT_CFG_DICT[k] for k in ("box", "cls", "dfl")})
    return zorvate_model(model)


def step_ratio(candidates, reps):
    GZV.opts.reset()
    GZV.opts.set_module_names_to_zorvate(["Conv"])
    GZV.opts.set_global_candidates(candidates)
    tracker = GZV.zvn_tracker
    tracker.reset()
    tracker.set_optimizer(torch.optim.SGD)
    models = {mode: make_model() for mode in "np"}
    wrapped = len(neuron_modules(models["p"]))
    optimizers = {"n": tracker.setup_optimizer(models["n"], {"lr": 1e-3})[0]}
    tracker.switch_to_p(models["p"])
    optimizers["p"] = tracker.setup_optimizer(models["p"], {"lr": 1e-3})[0]
    batch = make_batch()

    def step(mode):
        model, optimizer = models[mode], optimizers[mode]
        tracker.member_vars["mode"] = mode
        model.train()
        loss, _ = model.loss(batch)
        loss.sum().backward()
        optimizer.step()
        optimizer.zero_grad()

    return (wrapped,) + steps_in_turns(step, reps, max(3, reps // 5))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=20)
    args = parser.parse_args()
    torch.set_num_threads(1)
    print("torch %s, 1 thread; yolov8n, 64 px, batch 8, ultralytics loss" % torch.__version__)
    print("%4s %8s %10s %10s %7s" % ("cand", "wrapped", "n step ms", "p step ms", "p / n"))
    for candidates in (1, 4):
        wrapped, t_n, t_p = step_ratio(candidates, args.reps)
        print("%4d %8d %10.1f %10.1f %7.2f" % (candidates, wrapped, t_n * 1e3, t_p * 1e3, t_p / t_n))


if __name__ == "__main__":
    main()
