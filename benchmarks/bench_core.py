"""Cost of the training core per p-mode batch, the p step of a wrapped layer
against its n step, and each statistics and training entry point against a
plain-PyTorch rendering of the same formulas.

Run: PYTHONPATH=$PWD:$PWD/base:$PWD/tests .venv/bin/python benchmarks/bench_core.py
"""
import argparse
import copy
import os
import statistics
import sys
import time
import types

import torch
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import reference_formulas as ref  # noqa: E402
from zorvane import globals_zorvane as GZV  # noqa: E402
from zorvane import modules_zorvane as MZV  # noqa: E402
from zorvane.utils_zorvane import zorvate_model  # noqa: E402
from zorvex import modules_zvx as MZX  # noqa: E402


def median_time(fn, reps, warmup=None, setup=None):
    """Median seconds of fn() over reps runs, after warm-up runs."""
    for _ in range(warmup if warmup is not None else max(5, reps // 5)):
        if setup:
            setup()
        fn()
    times = []
    for _ in range(reps):
        if setup:
            setup()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


# ---------------------------------------------------------------- entry points

def holder_for(shape):
    h = MZV.ZVNValueTracker("bench", [shape[1]], 1, [-1, 0] + [-1] * (len(shape) - 2))
    ref.randomize(h, "prev_dendrite_candidate_correlation", "prev_dendrite_candidate_pearson",
                  "prev_dendrite_candidate_average", "parents_average_d_vector")
    h.current_batch_pearson = torch.rand(shape[1])
    return h


def ref_apply_zx_grads(obj):
    values = obj.dendrite_values[0]
    d = values.device
    while values.current_parent_d[d] and values.dendrite_outs[d]:
        ref.calculate_and_backwards(values, values.current_parent_d[d][0], values.dendrite_outs[d][0])
        del values.current_parent_d[d][0]
        del values.dendrite_outs[d][0]


def entry_point_cases(shape):
    outs, err = torch.randn(shape), torch.randn(shape) * 0.1
    math_tuple, view_tuple, full_mult = ref.tuples_and_mult(err, holder_for(shape))
    cov = torch.randn(shape[1])
    centre = err.mean(math_tuple).view(view_tuple)
    cases = []

    def pair(name, cpp, python, settings=None, setup=None):
        cases.append((name, cpp, python, settings or {}, setup))

    h = holder_for(shape)
    pair("get_current_covariance",
         lambda: MZX.get_current_covariance(outs, err, math_tuple, view_tuple, values=h),
         lambda: ref.get_current_covariance(outs, err, math_tuple, view_tuple, values=h))
    pair("get_current_covariance (running)",
         lambda: MZX.get_current_covariance(outs, err, math_tuple, view_tuple, values=h),
         lambda: ref.get_current_covariance(outs, err, math_tuple, view_tuple, values=h),
         {"running_average_zx": True})
    pair("covariance_loss",
         lambda: MZX.covariance_loss(cov.view(view_tuple), err, centre, outs),
         lambda: ref.covariance_loss(cov.view(view_tuple), err, centre, outs))
    pair("update_running_averages (warm-up)",
         lambda: MZX.update_running_averages(err, outs, err, h, math_tuple, full_mult, cov),
         lambda: ref.update_running_averages(err, outs, err, h, math_tuple, full_mult, cov),
         {"initial_correlation_batches": 10 ** 9})
    pair("update_running_averages (steady)",
         lambda: MZX.update_running_averages(err, outs, err, h, math_tuple, full_mult, cov),
         lambda: ref.update_running_averages(err, outs, err, h, math_tuple, full_mult, cov),
         {"initial_correlation_batches": 0})
    pair("check_new_best_score",
         lambda: MZX.check_new_best_score(h), lambda: ref.check_new_best_score(h))
    pair("dendrite_score_beats_current_best",
         lambda: MZX.dendrite_score_beats_current_best(h.best_score, h.previous_best_score),
         lambda: ref.dendrite_score_beats_current_best(h.best_score, h.previous_best_score))

    # One queued pair of a Linear candidate: the candidate's forward is redone
    # in setup (outside the timing), the drain includes its backward.
    layer = nn.Linear(shape[1], shape[1])
    x = torch.randn(shape[0], shape[1])
    th = holder_for([shape[0], shape[1]])
    th.device = 0
    obj = types.SimpleNamespace(dendrite_values=[th])
    e2 = torch.randn(shape[0], shape[1]) * 0.1

    def queue_pair():
        th.current_parent_d[0].append(e2)
        th.dendrite_outs[0].append(torch.tanh(layer(x)))
        layer.zero_grad(set_to_none=True)

    pair("apply_zx_grads (1 pair, with its backward)",
         lambda: MZX.apply_zx_grads(obj), lambda: ref_apply_zx_grads(obj), setup=queue_pair)
    return cases


def run_entry_points(reps):
    rows = []
    for label, shape in [("tiny", [4, 8]), ("large", [128, 512])]:
        for name, cpp, python, settings, setup in entry_point_cases(shape):
            GZV.opts.reset()
            for key, value in settings.items():
                getattr(GZV.opts, "set_" + key)(value)
            with torch.enable_grad():
                t_ref = median_time(python, reps, setup=setup)
                t_cpp = median_time(cpp, reps, setup=setup)
            rows.append((name, label, t_cpp, t_ref))
    GZV.opts.reset()
    return rows


# ---------------------------------------------------------------- core share

LAYERS = [
    ("Linear 64->64, B=32", lambda: nn.Linear(64, 64), (32, 64), [1, -1]),
    ("Linear 512->512, B=128", lambda: nn.Linear(512, 512), (128, 512), [1, -1]),
    ("Conv2d 16->16 32x32, B=8", lambda: nn.Conv2d(16, 16, 3, padding=1), (8, 16, 32, 32),
     [1, -1, 1, 1]),
]


def core_share(make_layer, in_shape, view_tuple, candidates, reps):
    GZV.opts.reset()
    GZV.opts.set_global_candidates(candidates)
    GZV.zvn_tracker.member_vars["mode"] = "p"
    layer = make_layer()
    dm = MZV.ZVNDendriteModule(layer, "bench")
    dm.mode = "p"
    dm.train()
    owners = [types.SimpleNamespace(dendrite_values=[h]) for h in dm.dendrite_values]
    x = torch.randn(in_shape)
    grad = torch.randn_like(layer(x))
    timings = {"layer": [], "forward_candidates": [], "filter_backward_zx": [],
               "apply_zx_grads": [], "apply_zx_zero": []}

    def hook(g):
        t = time.perf_counter()
        MZX.filter_backward_zx(g, dm.dendrite_values)
        timings["filter_backward_zx"].append(time.perf_counter() - t)

    def batch():
        t0 = time.perf_counter()
        y = layer(x)
        t1 = time.perf_counter()
        MZX.forward_candidates(dm, view_tuple, [], x)
        t2 = time.perf_counter()
        y.register_hook(hook)
        y.backward(grad)
        t3 = time.perf_counter()
        for o in owners:
            MZX.apply_zx_grads(o)
        t4 = time.perf_counter()
        for o in owners:
            MZX.apply_zx_zero(o)
        t5 = time.perf_counter()
        layer.zero_grad(set_to_none=True)
        dm.zero_grad(set_to_none=True)
        timings["layer"].append((t1 - t0) + (t3 - t2) - timings["filter_backward_zx"][-1])
        timings["forward_candidates"].append(t2 - t1)
        timings["apply_zx_grads"].append(t4 - t3)
        timings["apply_zx_zero"].append(t5 - t4)

    for _ in range(max(30, reps // 4)):
        batch()
    for t in timings.values():
        t.clear()
    for _ in range(reps):
        batch()
    med = {k: statistics.median(v) for k, v in timings.items()}

    # The candidates' own compute: their forward, and their backward given the
    # gradient at their output.
    cand = dm.candidate_module[0]
    xd = x.detach().clone()
    g = torch.randn_like(cand(xd))
    t_fwd = median_time(lambda: cand(xd), reps, warmup=30)

    def fwd_bwd():
        cand(xd).backward(g)
        cand.zero_grad(set_to_none=True)

    t_bwd = max(0.0, median_time(fwd_bwd, reps, warmup=30) - t_fwd)
    core = (med["forward_candidates"] - candidates * t_fwd + med["filter_backward_zx"]
            + med["apply_zx_grads"] - candidates * t_bwd + med["apply_zx_zero"])
    GZV.zvn_tracker.member_vars["mode"] = "n"
    GZV.opts.reset()
    return med, t_fwd, t_bwd, core


# ---------------------------------------------------------------- p step / n step

STEP_LAYERS = [
    ("Linear 512->512, B=128", lambda: nn.Linear(512, 512), (128, 512)),
    ("Conv2d 16->16 32x32, B=8", lambda: nn.Conv2d(16, 16, 3, padding=1), (8, 16, 32, 32)),
]


def step_ratio(make_layer, in_shape, candidates, reps):
    """Median p step and n step of the same wrapped layer, measured in turns.

    A step: forward, loss, backward, the tracker's training step, an SGD step
    and the tracker's zero_grad. The n step runs on a twin that stays in n
    mode; the tracker's mode letter is set before each step.
    """
    GZV.opts.reset()
    GZV.opts.set_global_candidates(candidates)
    tracker = GZV.zvn_tracker
    tracker.reset()
    tracker.set_optimizer(torch.optim.SGD)
    models = {}
    for mode in "np":
        torch.manual_seed(0)
        models[mode] = zorvate_model(nn.Sequential(make_layer()))
    x = torch.randn(in_shape)
    target = torch.randn_like(models["n"](x)).detach()
    optimizers = {"n": tracker.setup_optimizer(models["n"], {"lr": 1e-3})[0]}
    tracker.switch_to_p(models["p"])
    optimizers["p"] = tracker.setup_optimizer(models["p"], {"lr": 1e-3})[0]

    def step(mode):
        model, optimizer = models[mode], optimizers[mode]
        tracker.member_vars["mode"] = mode
        inputs = x.detach().requires_grad_(mode == "p")
        loss = ((model(inputs) - target) ** 2).mean()
        loss.backward()
        optimizer.step()  # the tracker's optimizer runs the candidates' step and clean-up
        optimizer.zero_grad()

    return steps_in_turns(step, reps, max(10, reps // 5))


def steps_in_turns(step, reps, warmup):
    """Median seconds of step("n") and step("p"), run in turns; then the tracker and
    settings are back at their defaults."""
    times = {"n": [], "p": []}
    for rep in range(warmup + reps):
        for mode in "np":
            t = time.perf_counter()
            step(mode)
            if rep >= warmup:
                times[mode].append(time.perf_counter() - t)
    GZV.zvn_tracker.reset()
    GZV.zvn_tracker.set_optimizer(torch.optim.Adam)
    GZV.opts.reset()
    return statistics.median(times["n"]), statistics.median(times["p"])


def run_step_ratios(reps, thread_counts):
    print("\np step / n step of one wrapped layer (medians, microseconds)")
    print("%-26s %7s %4s %10s %10s %7s" % ("layer", "threads", "cand", "n step", "p step", "p / n"))
    saved = torch.get_num_threads()
    for threads in thread_counts:
        torch.set_num_threads(threads)
        for name, make_layer, in_shape in STEP_LAYERS:
            for k in (1, 4):
                t_n, t_p = step_ratio(make_layer, in_shape, k, reps)
                print("%-26s %7d %4d %s %s %7.2f" % (name, threads, k, us(t_n), us(t_p), t_p / t_n))
    torch.set_num_threads(saved)


def us(t):
    return "%9.1f" % (t * 1e6)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=200)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--steps-only", action="store_true",
                        help="only the p step / n step table")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    print("torch %s, %d threads" % (torch.__version__, torch.get_num_threads()))
    run_step_ratios(args.reps, sorted({1, torch.get_num_threads()}))
    if args.steps_only:
        return

    print("\nCore share per p-mode batch (medians, microseconds)")
    print("%-26s %4s %9s %9s %9s %9s %9s %9s %9s %7s" % (
        "layer", "cand", "layer f+b", "fwd_cand", "filter", "apply", "zero", "cand f", "cand b",
        "share"))
    for name, make_layer, in_shape, view_tuple in LAYERS:
        for k in (1, 4):
            med, t_fwd, t_bwd, core = core_share(make_layer, in_shape, view_tuple, k, args.reps)
            print("%-26s %4d %s %s %s %s %s %s %s %6.1f%%" % (
                name, k, us(med["layer"]), us(med["forward_candidates"]),
                us(med["filter_backward_zx"]), us(med["apply_zx_grads"]), us(med["apply_zx_zero"]),
                us(t_fwd), us(t_bwd), 100.0 * core / med["layer"]))

    print("\nEntry points against the plain-PyTorch reference (medians, microseconds)")
    print("%-44s %6s %9s %9s %8s" % ("entry point", "size", "C++", "reference", "ref/C++"))
    for name, label, t_cpp, t_ref in run_entry_points(args.reps):
        print("%-44s %6s %s %s %8.2f" % (name, label, us(t_cpp), us(t_ref), t_ref / t_cpp))


if __name__ == "__main__":
    main()
