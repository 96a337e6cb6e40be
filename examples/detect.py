"""An offline ultralytics detection training with dendrites, on CPU.

A tiny synthetic data set (coloured rectangles on noise, two classes) is written
to a temporary folder; a nano detection model is built from its yaml (no
weights). The integration converts every Conv block and Conv2d of the model
into a neuron module, hands the optimizer to the tracker and runs the dendrite
cycle from the trainer's callbacks: one n epoch, p epochs in which dendrite
candidates learn to correlate with the error of each layer, the install, and a
last n epoch, after which the tracker reports training complete. The final
model is then written as an inference checkpoint, read back into the structure
rebuilt from the model's yaml, compared and run through ultralytics' predict.

    .venv/bin/python examples/detect.py
    .venv/bin/python examples/detect.py --model yolo11n.yaml --candidates 2 --out runs/detect
"""
import argparse
import atexit
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "base")]


def prepare_ultralytics():
    """Offline, no auto-install, and a config folder holding Arial.ttf; before ultralytics is imported."""
    os.environ["YOLO_OFFLINE"] = "true"
    os.environ["YOLO_AUTOINSTALL"] = "false"
    config = os.environ.get("YOLO_CONFIG_DIR")
    if not config:
        config = tempfile.mkdtemp(prefix="zorvex-yolo-")
        atexit.register(shutil.rmtree, config, True)  # made here: removed at exit
        os.environ["YOLO_CONFIG_DIR"] = config
    font = os.path.join(config, "Arial.ttf")
    if not os.path.exists(font):
        import matplotlib
        shutil.copy(os.path.join(matplotlib.get_data_path(), "fonts", "ttf", "DejaVuSans.ttf"), font)


prepare_ultralytics()

import numpy as np  # noqa: E402
import torch  # noqa: E402
from PIL import Image  # noqa: E402
from ultralytics import YOLO  # noqa: E402
from ultralytics.cfg import DEFAULT_CFG_DICT  # noqa: E402
from ultralytics.models.yolo.detect import DetectionTrainer  # noqa: E402
from ultralytics.nn.tasks import DetectionModel  # noqa: E402
from ultralytics.utils import IterableSimpleNamespace  # noqa: E402

from zorvane import globals_zorvane as GZV  # noqa: E402
from zorvane import utils_zorvane as UZV  # noqa: E402
from zorvane.utils_zorvane import neuron_modules  # noqa: E402
from zorvex import bareload as BL  # noqa: E402
from zorvex import utils_zvx as UTZ  # noqa: E402
from zorvex.integrations import yolo as YZ  # noqa: E402

# Settings of the dendrite cycle, carried on the trainer's args next to ultralytics' own.
ZVN_ARGS = {
    "zorvex": True,
    "switch_mode": "fixed",
    "param_vals_setting": "update_epoch",
    "zorvate_modules": [],
    "zvn_load_folder": "",
    "zvn_load_stage": "best",
    "plateau_factor": 0.5,
    "plateau_patience": 2,
    "plateau_threshold": 0.001,
    # ZVN_SETTINGS
    "testing_dendrite_capacity": False,
    "n_epochs_to_switch": 1,
    "history_lookback": 1,
    "initial_history_after_switches": 0,
    "fixed_switch_num": 1,
    "first_fixed_switch_num": 1,
    "reset_best_score_on_switch": False,
    "improvement_threshold": 0.0001,
    "improvement_threshold_raw": 1e-05,
    "max_dendrites": 1,
    "max_dendrite_tries": 2,
    "retain_all_dendrites": False,
    "candidate_weight_initialization_multiplier": 0.01,
    "candidate_weight_init_by_main": False,
    "find_best_lr": False,
    "dont_give_up_unless_learning_rate_lowered": False,
    "zvn_verbose": False,
    "zvn_extra_verbose": False,
    "zvn_silent": True,
    "drawing_zvn": False,
    "drawing_extra_graphs": False,
    "save_old_graph_scores": False,
    "test_saves": False,
    "using_safe_tensors": True,
    # ZX_SETTINGS
    "initial_correlation_batches": 1,
    "p_epochs_to_switch": 2,
    "cap_at_n": False,
    "zvn_improvement_threshold": 0.0001,
    "zvn_improvement_threshold_raw": 1e-06,
}


def write_dataset(folder, train=16, val=8, size=64, seed=0):
    """Images with one to three filled rectangles each (class 0 red, class 1 blue), their
    labels, and a data yaml without a download key; returns the yaml's path."""
    rng = np.random.default_rng(seed)
    for split, count in (("train", train), ("val", val)):
        os.makedirs(os.path.join(folder, "images", split), exist_ok=True)
        os.makedirs(os.path.join(folder, "labels", split), exist_ok=True)
        for n in range(count):
            image = rng.integers(0, 60, (size, size, 3), dtype=np.uint8)
            lines = []
            for _ in range(rng.integers(1, 4)):
                cls = int(rng.integers(0, 2))
                w, h = rng.integers(size // 6, size // 2, 2)
                x0, y0 = rng.integers(0, size - w), rng.integers(0, size - h)
                image[y0:y0 + h, x0:x0 + w] = (220, 40, 40) if cls == 0 else (40, 40, 220)
                lines.append("%d %.6f %.6f %.6f %.6f" % (cls, (x0 + w / 2) / size, (y0 + h / 2) / size,
                                                         w / size, h / size))
            stem = "%s_%03d" % (split, n)
            Image.fromarray(image).save(os.path.join(folder, "images", split, stem + ".png"))
            with open(os.path.join(folder, "labels", split, stem + ".txt"), "w") as f:
                f.write("\n".join(lines) + "\n")
    data = os.path.join(folder, "data.yaml")
    with open(data, "w") as f:
        f.write("path: %s\ntrain: images/train\nval: images/val\nnames:\n  0: red\n  1: blue\n" % folder)
    return data


class ZorvatedDetectionTrainer(DetectionTrainer):
    """A detection trainer whose model is converted for dendrite training.

    ultralytics refuses keys it does not know, both as overrides and when the
    validator re-parses the trainer's args: the dendrite settings are set on
    ``args`` after the trainer is built, and the validator gets a copy without them.
    """

    def __init__(self, overrides, zvn_args=None, save_name="zvn_run"):
        super().__init__(overrides=overrides)
        self.zvn_keys = [key for key in (zvn_args or {}) if key not in DEFAULT_CFG_DICT]
        for key, value in (zvn_args or {}).items():
            setattr(self.args, key, value)
        self.save_name = save_name
        if zvn_args is not None:
            YZ.register_zorvated_callbacks(self)

    def get_model(self, cfg=None, weights=None, verbose=True):
        model = super().get_model(cfg, weights, verbose)
        if not self.zvn_keys:
            return model
        return YZ.zorvate_detection_model(model, self.args, self.save_name)

    def get_validator(self):
        args = self.args
        self.args = IterableSimpleNamespace(**{k: v for k, v in vars(args).items() if k not in self.zvn_keys})
        try:
            return super().get_validator()
        finally:
            self.args = args


def installed_dendrites(model):
    return sum(nm.dendrite_module.num_dendrites for nm in neuron_modules(model))


def dendrite_parameters(model):
    """Parameter elements of the installed dendrites and their output weights."""
    count = 0
    for nm in neuron_modules(model):
        count += sum(p.numel() for p in nm.dendrite_module.layers.parameters())
        count += sum(p.numel() for p in nm.dendrite_module.dendrites_to_dendrites.parameters())
        count += sum(p.numel() for p in nm.dendrites_to_top.parameters())
    return count


def add_epoch_report(trainer, printer=print):
    """Per epoch: the mode it trained in, the losses, the fitness, the dendrites installed and its time.

    Returns the list the rows are collected in.
    """
    rows = []
    state = {}

    def epoch_start(trainer):
        state["mode"] = GZV.zvn_tracker.member_vars["mode"]
        state["start"] = time.perf_counter()

    def fit_epoch_end(trainer):
        if "start" not in state:
            return  # the final validation after the loop
        losses = {k.split("/")[-1]: float(v) for k, v in trainer.label_loss_items(trainer.tloss).items()}
        row = {"epoch": trainer.epoch + 1, "mode": state.pop("mode"), "losses": losses,
               "fitness": trainer.fitness, "dendrites": installed_dendrites(trainer.model),
               "seconds": time.perf_counter() - state.pop("start")}
        rows.append(row)
        printer("epoch %d  mode %s  %s  fitness %.4f  dendrites %d  %.1f s" % (
            row["epoch"], row["mode"], "  ".join("%s %.3f" % kv for kv in losses.items()),
            row["fitness"] or 0.0, row["dendrites"], row["seconds"]))

    trainer.add_callback("on_train_epoch_start", epoch_start)
    trainer.add_callback("on_fit_epoch_end", fit_epoch_end)
    return rows


def train(folder, zvn_args=ZVN_ARGS, epochs=6, batch=4, nbs=4, imgsz=64, printer=print, extra_callbacks=(),
          model="yolov8n.yaml", candidates=None, **more):
    """One training run in ``folder`` (``more``: further ultralytics arguments); returns
    (trainer, per-epoch rows).

    The options are reset first. The candidate count is no trainer argument: it is the
    base package's setting, set here after the reset and before the trainer converts the
    model (``candidates`` None keeps the default)."""
    GZV.opts.reset()
    GZV.zvn_tracker.reset()
    if candidates is not None:
        GZV.opts.set_global_candidates(candidates)
    torch.manual_seed(0)
    data = write_dataset(os.path.join(folder, "data"), size=imgsz)
    overrides = dict(model=model, data=data, epochs=epochs, imgsz=imgsz, batch=batch, nbs=nbs,
                     workers=0, device="cpu", project=os.path.join(folder, "runs"), name="train",
                     exist_ok=True, pretrained=False, amp=False, plots=False, warmup_epochs=0,
                     mosaic=0.0, close_mosaic=0, patience=100, seed=0, deterministic=False, verbose=False)
    overrides.update(more)
    trainer = ZorvatedDetectionTrainer(overrides, zvn_args, save_name=os.path.join(folder, "zvn"))
    rows = add_epoch_report(trainer, printer)
    for event, fn in extra_callbacks:
        trainer.add_callback(event, fn)
    trainer.train()
    return trainer, rows


def dendrites_per_layer(model):
    """The number of dendrites installed in each neuron module (the same in every one)."""
    counts = {nm.dendrite_module.num_dendrites for nm in neuron_modules(model)}
    if len(counts) != 1:
        raise ValueError("the neuron modules hold different dendrite counts: %s" % sorted(counts))
    return counts.pop()


def rebuild(trainer, dendrites):
    """The structure the inference checkpoint loads into: the model built anew from its yaml,
    converted with the run's settings, given ``dendrites`` untrained dendrites per layer and
    cleaned. The activation is the configured one, as in training."""
    model = DetectionModel(trainer.args.model, nc=trainer.data["nc"], ch=trainer.data.get("channels", 3),
                           verbose=False)
    model = YZ.zorvate_detection_model(model, trainer.args, trainer.save_name)
    return UTZ.clean_net(UZV.add_untrained_dendrites(model, dendrites))


def output_difference(a, b, images):
    """Largest absolute difference of the two models' detection outputs."""
    with torch.no_grad():
        return float((a(images)[0] - b(images)[0]).abs().max())


def export_round_trip(trainer, folder, name="final"):
    """The run's final model written to ``folder`` as an inference checkpoint, read back into the
    rebuilt structure and compared (threading off and on), then run through ultralytics' predict.

    Returns a dict: the final model, the reloaded one, the checkpoint's path and size, the largest
    output differences by threading switch, and predict's results."""
    final = YZ.prepare_final_model(trainer.model).eval()
    UTZ.zx_save_net(final, folder, name)  # cleans a copy: final keeps its neuron modules
    path = os.path.join(folder, name + "_zvn.pt")
    reloaded = UTZ.load_net(rebuild(trainer, dendrites_per_layer(final)), folder, name + "_zvn").eval()
    imgsz = trainer.args.imgsz
    images = torch.rand(2, 3, imgsz, imgsz, generator=torch.Generator().manual_seed(1))
    threading = BL.doing_threading
    differences = {}
    try:
        for threaded in (False, True):
            BL.doing_threading = threaded
            differences[threaded] = output_difference(final, reloaded, images)
    finally:
        BL.doing_threading = threading
    # ultralytics' predictor, which runs a fused copy (each Conv folded with its BatchNorm).
    predictor = YOLO(trainer.args.model, task="detect", verbose=False)
    predictor.model = reloaded
    results = predictor.predict(source=images[:1], imgsz=imgsz, device="cpu", verbose=False)
    return {"final": final, "reloaded": reloaded, "path": path, "bytes": os.path.getsize(path),
            "differences": differences, "results": results}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="yolov8n.yaml", help="model yaml, built without weights")
    parser.add_argument("--imgsz", type=int, default=64, help="image size (a multiple of 32)")
    parser.add_argument("--batch", type=int, default=4)
    parser.add_argument("--epochs", type=int, default=6)
    parser.add_argument("--nbs", type=int, default=4, help="nominal batch size: 8 accumulates two batches")
    parser.add_argument("--candidates", type=int, default=None,
                        help="dendrite candidates per layer (default: the base package's)")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--out", default=None, help="run in this folder and keep it")
    parser.add_argument("--keep", action="store_true", help="keep the temporary run folder")
    options = parser.parse_args()
    torch.set_num_threads(options.threads)
    folder = options.out or tempfile.mkdtemp(prefix="zorvex-detect-")
    keep = options.keep or options.out is not None
    try:
        trainer, rows = train(folder, epochs=options.epochs, nbs=options.nbs, batch=options.batch,
                              imgsz=options.imgsz, model=options.model, candidates=options.candidates)
        export = export_round_trip(trainer, os.path.join(folder, "export"))
        final = export["final"]
        total = sum(p.numel() for p in final.parameters())
        print("\n%d epochs, %d dendrites installed" % (len(rows), installed_dendrites(final)))
        print("final model: %d parameters with dendrites, %d without" % (total, total - dendrite_parameters(final)))
        print("export: %s, %d bytes" % (export["path"], export["bytes"]))
        print("  rebuilt from %s with %d untrained dendrites per layer, cleaned, loaded" % (
            options.model, dendrites_per_layer(final)))
        print("  largest output difference to the final model: %.1e threading off, %.1e threading on" % (
            export["differences"][False], export["differences"][True]))
        print("  ultralytics predict: %d boxes on the first image" % len(export["results"][0].boxes))
    finally:
        if keep:
            print("run folder kept: %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
