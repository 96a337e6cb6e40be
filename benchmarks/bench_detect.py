"""Wall time per epoch of the detection example's run: n-mode and p-mode epochs against
the same training with the integration off (a plain ultralytics run), in one process.

Each figure is the median over the epochs of that kind that did not restructure the
network (no switch, no install); epoch time runs from the epoch's start to the end of
its fit-epoch callbacks, so it holds the training batches, the validation and the
checkpoint saves; a second pair of runs saves only at the last epoch (save=False),
which leaves the batches and the validation. Two CPU threads.
"""
import os
import shutil
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "base"), os.path.join(ROOT, "examples")]

import detect  # noqa: E402  (sets up ultralytics offline before importing it)
import torch  # noqa: E402

EPOCHS = 9
SCHEDULE = dict(detect.ZVN_ARGS, first_fixed_switch_num=3, fixed_switch_num=3, p_epochs_to_switch=3,
                zvn_improvement_threshold=0.0, zvn_improvement_threshold_raw=0.0)


def run(zvn_args, **more):
    folder = tempfile.mkdtemp(prefix="zorvex-bench-")
    try:
        trainer, rows = detect.train(folder, zvn_args=zvn_args, epochs=EPOCHS, printer=lambda line: None, **more)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return rows


def compare(**more):
    plain = run(None, **more)
    rows = run(SCHEDULE, **more)
    # The first epoch warms up; an epoch whose end switched modes or installed is left out.
    kept = [r for r, nxt in zip(rows[1:], rows[2:])
            if (nxt["mode"], nxt["dendrites"]) == (r["mode"], r["dendrites"])]
    base = statistics.median(r["seconds"] for r in plain[1:])
    print("epochs run: plain %d, with dendrites %d (%s)" % (len(plain), len(rows), "".join(r["mode"] for r in rows)))
    print("plain epoch: %.2f s" % base)
    for mode, dendrites in sorted({(r["mode"], r["dendrites"]) for r in kept}):
        times = [r["seconds"] for r in kept if (r["mode"], r["dendrites"]) == (mode, dendrites)]
        t = statistics.median(times)
        print("%s-mode epoch, %d dendrites: %.2f s  ratio %.2f  (%d epochs)"
              % (mode, dendrites, t, t / base, len(times)))


def main():
    torch.set_num_threads(2)
    print("-- saving a checkpoint every epoch")
    compare()
    print("-- save=False")
    compare(save=False)


if __name__ == "__main__":
    main()
