"""One offline detection training with dendrites through ultralytics' own trainer, and the
export round trip of its final model: the run the detection run test checks.

yolov8n from its yaml (no weights) on a tiny synthetic data set, batch 4 at 64 pixels, on CPU.
"""
import os

import numpy as np
import torch
from PIL import Image

import yolo_env  # noqa: F401  (before anything imports ultralytics)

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

MODEL = "yolov8n.yaml"
IMGSZ = 64

# The dendrite cycle: one n epoch, at most two p epochs, one dendrite per layer, then one n epoch.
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


def write_dataset(folder, train=16, val=8, size=IMGSZ, seed=0):
    """Noise images with one to three filled rectangles (class 0 red, class 1 blue), their labels
    and a data yaml without a download key; returns the yaml's path."""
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
    """Converts the model for dendrite training. ultralytics refuses unknown keys as overrides and
    when the validator re-parses the args: the dendrite settings go on ``args`` after the trainer
    is built, and the validator gets a copy without them."""

    def __init__(self, overrides, zvn_args, save_name):
        super().__init__(overrides=overrides)
        self.zvn_keys = [key for key in zvn_args if key not in DEFAULT_CFG_DICT]
        for key, value in zvn_args.items():
            setattr(self.args, key, value)
        self.save_name = save_name
        YZ.register_zorvated_callbacks(self)

    def get_model(self, cfg=None, weights=None, verbose=True):
        model = super().get_model(cfg, weights, verbose)
        return YZ.zorvate_detection_model(model, self.args, self.save_name)

    def get_validator(self):
        args = self.args
        self.args = IterableSimpleNamespace(**{k: v for k, v in vars(args).items() if k not in self.zvn_keys})
        try:
            return super().get_validator()
        finally:
            self.args = args


def add_epoch_report(trainer, printer):
    """Per trained epoch a row and a line ("epoch 1  mode n  box_loss ..."); returns the rows."""
    rows = []
    state = {}

    def epoch_start(trainer):
        state["mode"] = GZV.zvn_tracker.member_vars["mode"]

    def fit_epoch_end(trainer):
        if "mode" not in state:
            return  # the final validation after the loop
        losses = {k.split("/")[-1]: float(v) for k, v in trainer.label_loss_items(trainer.tloss).items()}
        row = {"epoch": trainer.epoch + 1, "mode": state.pop("mode"), "losses": losses}
        rows.append(row)
        printer("epoch %d  mode %s  %s" % (row["epoch"], row["mode"],
                                           "  ".join("%s %.3f" % kv for kv in losses.items())))

    trainer.add_callback("on_train_epoch_start", epoch_start)
    trainer.add_callback("on_fit_epoch_end", fit_epoch_end)
    return rows


def train(folder, epochs, nbs, printer, extra_callbacks=()):
    """The run in ``folder`` from default options and a fresh tracker; returns (trainer, rows)."""
    GZV.opts.reset()
    GZV.zvn_tracker.reset()
    torch.manual_seed(0)
    data = write_dataset(os.path.join(folder, "data"))
    overrides = dict(model=MODEL, data=data, epochs=epochs, imgsz=IMGSZ, batch=4, nbs=nbs,
                     workers=0, device="cpu", project=os.path.join(folder, "runs"), name="train",
                     exist_ok=True, pretrained=False, amp=False, plots=False, warmup_epochs=0,
                     mosaic=0.0, close_mosaic=0, patience=100, seed=0, deterministic=False, verbose=False)
    trainer = ZorvatedDetectionTrainer(overrides, ZVN_ARGS, save_name=os.path.join(folder, "zvn"))
    rows = add_epoch_report(trainer, printer)
    for event, fn in extra_callbacks:
        trainer.add_callback(event, fn)
    trainer.train()
    return trainer, rows


def dendrite_parameters(model):
    """Parameter elements of the installed dendrites and their output weights."""
    count = 0
    for nm in neuron_modules(model):
        count += sum(p.numel() for p in nm.dendrite_module.layers.parameters())
        count += sum(p.numel() for p in nm.dendrite_module.dendrites_to_dendrites.parameters())
        count += sum(p.numel() for p in nm.dendrites_to_top.parameters())
    return count


def export_round_trip(trainer, folder, name="final"):
    """The final model saved to ``folder`` as an inference checkpoint, loaded into the structure
    rebuilt from the yaml (converted, given as many untrained dendrites per layer, cleaned), compared
    threading off and on, and run through ultralytics' predict (a fused copy).

    Returns a dict: final, reloaded, bytes, differences (by threading switch), results."""
    final = YZ.prepare_final_model(trainer.model).eval()
    UTZ.zx_save_net(final, folder, name)  # cleans a copy: final keeps its neuron modules
    (dendrites,) = {nm.dendrite_module.num_dendrites for nm in neuron_modules(final)}
    structure = DetectionModel(trainer.args.model, nc=trainer.data["nc"], ch=trainer.data.get("channels", 3),
                               verbose=False)
    structure = YZ.zorvate_detection_model(structure, trainer.args, trainer.save_name)
    structure = UTZ.clean_net(UZV.add_untrained_dendrites(structure, dendrites))
    reloaded = UTZ.load_net(structure, folder, name + "_zvn").eval()
    images = torch.rand(2, 3, IMGSZ, IMGSZ, generator=torch.Generator().manual_seed(1))
    threading = BL.doing_threading
    differences = {}
    try:
        with torch.no_grad():
            for threaded in (False, True):
                BL.doing_threading = threaded
                differences[threaded] = float((final(images)[0] - reloaded(images)[0]).abs().max())
    finally:
        BL.doing_threading = threading
    predictor = YOLO(trainer.args.model, task="detect", verbose=False)
    predictor.model = reloaded
    results = predictor.predict(source=images[:1], imgsz=IMGSZ, device="cpu", verbose=False)
    return {"final": final, "reloaded": reloaded, "bytes": os.path.getsize(os.path.join(folder, name + "_zvn.pt")),
            "differences": differences, "results": results}
