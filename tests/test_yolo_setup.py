"""Detection integration: module selection, run settings, model preparation, plateau schedule."""
import copy
import textwrap
import types

import pytest
import torch
from torch import nn

from conftest import ROOT, run_python
from zorvane import globals_zorvane as GZV
from zorvane import utils_zorvane as UZV
from zorvex.integrations import yolo as Y

from ultralytics.nn.tasks import DetectionModel  # noqa: E402  (after yolo_env)


def toy_model():
    """root.model = [0, 1, 2]; 2 holds cv2 = [0, 1] and dfl."""
    head = nn.Module()
    head.cv2 = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2))
    head.dfl = nn.Linear(2, 2)
    root = nn.Module()
    root.model = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2), head)
    return root


pytestmark = pytest.mark.usefixtures("one_thread")


@pytest.fixture(scope="module")
def yolov8n():
    torch.manual_seed(0)
    return DetectionModel("yolov8n.yaml", verbose=False)


@pytest.fixture
def detector(yolov8n):
    return copy.deepcopy(yolov8n)


# module selection

@pytest.mark.parametrize("targets, zorvate_ids, track_ids", [
    (["model.2.cv2.0"], [".model.2.cv2.0"], [".model.2.dfl", ".model.0", ".model.1", ".model.2.cv2.1"]),
    ([], [], [".model.2.dfl"]),
    (["model.2", "model.2.cv2.0"], [".model.2"], [".model.2.dfl", ".model.0", ".model.1"]),
    (["model.2.cv2.0", "model.2"], [".model.2"], [".model.2.dfl", ".model.0", ".model.1"]),
    (["model.2.dfl"], [], [".model.2.dfl", ".model.0", ".model.1", ".model.2.cv2"]),
    ([""], [], [".model.2.dfl", ".model"]),
    (["model.1", "model.0", "model.1"], [".model.0", ".model.1"], [".model.2.dfl", ".model.2"]),
])
def test_build_module_ids(targets, zorvate_ids, track_ids):
    model = toy_model()
    before = list(targets)
    assert Y.build_module_ids(model, targets) == (zorvate_ids, track_ids)
    assert targets == before


def test_build_module_ids_without_children():
    assert Y.build_module_ids(nn.ReLU(), [""]) == ([], [])


@pytest.mark.parametrize("targets, error, pieces", [
    (("model.0",), TypeError, ["targets", "list", "tuple"]),
    (None, TypeError, ["targets", "list", "NoneType"]),
    (type("L", (list,), {})(["model.0"]), TypeError, ["targets", "list", "L"]),
    (["model.0", 3], TypeError, ["str", "int"]),
    (["model.9"], ValueError,
     ["zorvate_modules names modules this model does not have: ['model.9']. "
      "Valid paths come from model.named_modules()"]),
    (["model.9", None, "model.0", "model.9"], ValueError,
     ["does not have: ['model.9', None, 'model.9']. Valid"]),
])
def test_build_module_ids_errors(targets, error, pieces):
    with pytest.raises(error) as info:
        Y.build_module_ids(toy_model(), targets)
    for piece in pieces:
        assert piece in str(info.value)


def test_build_module_ids_on_a_detection_model(yolov8n):
    paths = dict(yolov8n.named_modules())
    head = len(yolov8n.model) - 1
    targets = ["model.%d.cv2.0.0" % head, "model.0", "model.%d.cv3.1" % head]
    zorvate_ids, track_ids = Y.build_module_ids(yolov8n, targets)
    assert zorvate_ids == [".model.0", ".model.%d.cv2.0.0" % head, ".model.%d.cv3.1" % head]
    assert track_ids[0] == ".model.%d.dfl" % head
    assert ".model.1" in track_ids and ".model.%d.cv2.0.1" % head in track_ids
    # Every module is covered exactly once: converted, tracked, or an ancestor of a target.
    for path in paths:
        if not path:
            continue
        covering = [i for i in zorvate_ids + track_ids if ("." + path + ".").startswith(i + ".")]
        ancestor = any(t.startswith(path + ".") for t in targets)
        assert len(covering) == (0 if ancestor else 1), path


def test_table_lookups_are_late(monkeypatch):
    monkeypatch.setattr(Y, "ALWAYS_TRACK_NAMES", ["cv2"])
    assert Y.build_module_ids(toy_model(), []) == ([], [".model.2.cv2"])


# run settings

class Recorder:
    """Configuration object that records every attribute fetch and call."""

    DOING_HISTORY, DOING_FIXED_SWITCH, DOING_SWITCH_EVERY_TIME, DOING_NO_SWITCH = "H", "F", "E", "N"
    PARAM_VALS_BY_TOTAL_EPOCH, PARAM_VALS_BY_UPDATE_EPOCH, PARAM_VALS_BY_NEURON_EPOCH_START = "T", "U", "S"

    def __init__(self, log, available=True):
        self._log, self._available = log, available

    def __getattr__(self, name):
        self._log.append(("fetch", name))

        def call(*args):
            self._log.append(("call", name) + args)
            return self._available if name == "get_zorvex" else None
        return call


class Args(types.SimpleNamespace):
    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "_log").append(("arg", name))
        return object.__getattribute__(self, name)


def run_args(log, zorvex=False, **extra):
    values = {key: "v_" + key for key in list(Y.ZVN_SETTINGS) + list(Y.ZX_SETTINGS)}
    values.update(zorvex=zorvex, switch_mode="fixed", param_vals_setting="total_epoch",
                  zorvate_modules=[], zvn_load_folder="", zvn_load_stage="best")
    values.update(extra)
    return Args(_log=log, **values)


@pytest.fixture
def recorded(monkeypatch):
    log = []
    fake = types.SimpleNamespace(opts=Recorder(log))
    monkeypatch.setattr(Y, "GZV", fake)
    return log, fake


def calls(log):
    return [entry[1:] for entry in log if entry[0] == "call"]


def norm_model():
    model = nn.Sequential(nn.Sequential(nn.Conv2d(1, 1, 1), nn.BatchNorm2d(1)))
    model.add_module("5", nn.LayerNorm(2))
    model.add_module("7", nn.GroupNorm(1, 1))
    return model


@pytest.mark.parametrize("zorvex", [False, True])
def test_configuration_sequence(recorded, zorvex):
    log, _ = recorded
    args = run_args(log, zorvex=zorvex)
    settings = {**Y.ZVN_SETTINGS, **Y.ZX_SETTINGS} if zorvex else Y.ZVN_SETTINGS
    result = Y.configure_zorvane(norm_model(), args)
    expected = ([("get_zorvex",)] if zorvex else []) + [
        ("set_zorvex", zorvex),
        ("set_module_names_to_zorvate", ["Conv", "DWConv", "Conv2d"]),
        ("set_output_dimensions", [-1, 0, -1, -1]),
        ("set_unwrapped_modules_confirmed", True),
        ("set_switch_mode", "F"),
        ("set_param_vals_setting", "T"),
    ] + [("set_" + setting, "v_" + arg) for arg, setting in settings.items()] + [
        ("append_module_names_to_not_save", [".0.1"]),
        ("append_module_names_to_not_save", [".5"]),
        ("append_module_names_to_not_save", [".7"]),
        ("append_module_names_to_track", ["BatchNorm2d", "BatchNorm1d", "SyncBatchNorm"]),
        ("set_module_ids_to_zorvate", []),
        ("set_module_ids_to_track", []),
    ]
    assert calls(log) == expected
    assert result == []
    assert len(settings) == (29 if zorvex else 24)
    read = [entry[1] for entry in log if entry[0] == "arg"]
    assert all(read.count(arg) == (1 if zorvex or arg in Y.ZVN_SETTINGS else 0) for arg in settings)
    assert not any(arg in read for arg in Y.ZX_SETTINGS) or zorvex
    # Each setter is fetched before its trainer argument is read.
    for arg, setting in settings.items():
        assert log.index(("fetch", "set_" + setting)) + 1 == log.index(("arg", arg))
    renamed = {arg: setting for arg, setting in Y.ZVN_SETTINGS.items() if arg != setting}
    assert renamed == {"zvn_verbose": "verbose", "zvn_extra_verbose": "extra_verbose",
                       "zvn_silent": "silent"}


def test_tables_are_handed_over_as_they_are(recorded):
    log, _ = recorded
    Y.configure_zorvane(nn.Linear(1, 1), run_args(log))
    handed = {entry[0]: entry[1] for entry in calls(log) if len(entry) == 2}
    assert handed["set_module_names_to_zorvate"] is Y.ZORVATE_TYPE_NAMES
    assert handed["set_output_dimensions"] is Y.OUTPUT_DIMENSIONS
    assert handed["append_module_names_to_track"] is Y.NORM_TYPE_NAMES
    assert not any(c[0] == "append_module_names_to_not_save" for c in calls(log))


def test_zorvex_unavailable_fails_first(monkeypatch):
    log = []
    monkeypatch.setattr(Y, "GZV", types.SimpleNamespace(opts=Recorder(log, available=False)))
    with pytest.raises(RuntimeError) as info:
        Y.configure_zorvane(nn.Linear(1, 1), run_args(log, zorvex=True))
    assert str(info.value) == ("zorvex=True but the zorvex package is not installed. Install it, "
                               "or set zorvex=False to train dendrites in open-source mode.")
    assert calls(log) == [("get_zorvex",)]
    assert [entry[1] for entry in log if entry[0] == "arg"] == ["zorvex"]


@pytest.mark.parametrize("bad, message", [
    ({"switch_mode": "sometimes"},
     "switch_mode=sometimes is not one of ['history', 'fixed', 'every_time', 'none']"),
    ({"switch_mode": None}, "switch_mode=None is not one of ['history', 'fixed', 'every_time', 'none']"),
    ({"param_vals_setting": 3},
     "param_vals_setting=3 is not one of ['total_epoch', 'update_epoch', 'neuron_epoch_start']"),
    ({"switch_mode": "x", "param_vals_setting": "y"},
     "switch_mode=x is not one of ['history', 'fixed', 'every_time', 'none']"),
])
def test_bad_choices(recorded, bad, message):
    log, _ = recorded
    with pytest.raises(ValueError) as info:
        Y.configure_zorvane(nn.Linear(1, 1), run_args(log, **bad))
    assert str(info.value) == message
    assert calls(log) == []


def test_settings_table_looked_up_at_each_call(recorded, monkeypatch):
    log, _ = recorded
    monkeypatch.setattr(Y, "ZVN_SETTINGS", {"zvn_verbose": "verbose"})
    monkeypatch.setattr(Y, "ZX_SETTINGS", {"cap_at_n": "cap_at_n"})
    Y.configure_zorvane(nn.Linear(1, 1), run_args(log, zorvex=True))
    pushed = [c for c in calls(log) if c[0] in ("set_verbose", "set_cap_at_n", "set_silent")]
    assert pushed == [("set_verbose", "v_zvn_verbose"), ("set_cap_at_n", "v_cap_at_n")]


def test_switch_mode_none_and_the_real_constants():
    args = run_args([], switch_mode="none", param_vals_setting="neuron_epoch_start")
    assert Y.configure_zorvane(nn.Linear(1, 1), args) == []
    assert GZV.opts.get_switch_mode() == GZV.DOING_NO_SWITCH
    assert GZV.opts.get_param_vals_setting() == GZV.PARAM_VALS_BY_NEURON_EPOCH_START
    assert GZV.opts.get_verbose() == "v_zvn_verbose" and GZV.opts.get_silent() == "v_zvn_silent"


def test_module_ids_reach_the_configuration(recorded, monkeypatch):
    log, _ = recorded
    args = run_args(log, zorvate_modules=["model.2.cv2.0"])
    assert Y.configure_zorvane(toy_model(), args) == [".model.2.cv2.0"]
    assert calls(log)[-2:] == [("set_module_ids_to_zorvate", [".model.2.cv2.0"]),
                               ("set_module_ids_to_track",
                                [".model.2.dfl", ".model.0", ".model.1", ".model.2.cv2.1"])]
    # The sibling function is looked up at each call.
    monkeypatch.setattr(Y, "build_module_ids", lambda model, targets: ((".x",), []))
    with pytest.raises(TypeError, match="list.*tuple"):
        Y.configure_zorvane(toy_model(), run_args(log))
    monkeypatch.setattr(Y, "build_module_ids", lambda model, targets: ([], [], []))
    with pytest.raises(ValueError, match="too many values to unpack"):
        Y.configure_zorvane(toy_model(), run_args(log))


# model preparation

def test_detection_model_converted_by_type_name(detector, logger):
    x = torch.rand(2, 3, 64, 64)
    detector.eval()
    with torch.no_grad():
        plain = detector(x)[0]
    model = Y.zorvate_detection_model(detector, run_args([]), "runs/zvn")
    assert model is detector
    assert logger.lines == ["Zorvane zorvating every ['Conv', 'DWConv', 'Conv2d'] in the model"]
    wrapped = UZV.neuron_modules(model)
    blocks = [m for m in model.modules() if type(m).__name__ == "Conv"]
    assert wrapped and all(type(nm.main_module).__name__ in ("Conv", "Conv2d") for nm in wrapped)
    # A Conv block is wrapped as a whole; nothing inside a wrapped module is wrapped.
    assert all(not isinstance(block.conv, type(wrapped[0])) for block in blocks)
    assert all(nm.main_module.conv is not None for nm in wrapped if hasattr(nm.main_module, "bn"))
    assert not any(isinstance(m, type(wrapped[0])) for nm in wrapped for m in nm.main_module.modules())
    head = model.model[-1]
    assert not isinstance(head.dfl.conv, type(wrapped[0]))
    assert [(nm.f, nm.i, nm.type) for nm in wrapped[:1]] == [(-1, 0, "ultralytics.nn.modules.conv.Conv")]
    model.eval()
    with torch.no_grad():
        converted = model(x)[0]
        torch.testing.assert_close(converted, plain)
        fused = copy.deepcopy(model).fuse(verbose=False)(x)[0]
    torch.testing.assert_close(fused, converted, rtol=1e-4, atol=1e-3)
    model.train()
    out = model(x)
    (out["boxes"].mean() + out["scores"].mean()).backward()
    assert all(p.grad is not None for nm in wrapped for p in nm.main_module.parameters())


def test_detection_model_converted_by_id(detector, logger, monkeypatch):
    args = run_args([], zorvate_modules=["model.0", "model.1.conv"])
    model = Y.zorvate_detection_model(detector, args, "runs/zvn")
    assert logger.lines == ["Zorvane zorvating 2 modules:\n  .model.0\n  .model.1.conv"]
    names = [nm.name for nm in UZV.neuron_modules(model)]
    assert names == ["model.0", "model.1.conv"]
    assert GZV.opts.get_module_ids_to_zorvate() == [".model.0", ".model.1.conv"]


def test_a_second_run_in_the_same_process_wraps_its_own_modules(logger):
    GZV.zvn_tracker.member_vars["mode"] = "p"  # the first run ended in p mode
    for targets in (["model.0"], ["model.1", "model.2.cv2.1"], []):
        logger.lines.clear()
        model = Y.zorvate_detection_model(toy_model(), run_args([], zorvate_modules=targets), "runs/zvn")
        ids = ["." + t for t in targets]
        assert ["." + nm.name for nm in UZV.neuron_modules(model)] == ids  # by type: no Linear
        assert GZV.opts.get_module_ids_to_zorvate() == ids
        assert GZV.opts.get_module_ids_to_track() == Y.build_module_ids(toy_model(), targets)[1]
        assert GZV.zvn_tracker.member_vars["mode"] == "n"
        if ids:
            assert logger.lines == ["Zorvane zorvating %d modules:\n  %s" % (len(ids), "\n  ".join(ids))]


def norm_toy():
    root = toy_model()
    root.model.add_module("3", nn.BatchNorm1d(2))
    return root


@pytest.mark.parametrize("targets, missing", [
    (["model.3"], "['.model.3']"),            # tracked by its type name, as every norm layer is
    (["model.0", "model.3"], "['.model.3']"),
])
def test_a_requested_module_left_unwrapped_is_an_error(logger, targets, missing):
    with pytest.raises(ValueError) as info:
        Y.zorvate_detection_model(norm_toy(), run_args([], zorvate_modules=targets), "runs/zvn")
    assert "zorvate_modules asks for modules that were not wrapped: " + missing in str(info.value)
    assert "module_names_to_track" in str(info.value)
    assert logger.lines == []


def test_a_module_already_wrapped_counts_as_wrapped(logger):
    model = Y.zorvate_detection_model(toy_model(), run_args([], zorvate_modules=["model.0"]), "runs/zvn")
    again = Y.zorvate_detection_model(model, run_args([], zorvate_modules=["model.0"]), "runs/zvn")
    assert again is model and [nm.name for nm in UZV.neuron_modules(model)] == ["model.0"]


def test_load_system_gets_the_converted_model(monkeypatch, logger):
    seen = {}
    converted, loaded = nn.Linear(1, 1), nn.Linear(1, 1)

    def zorvate_model(model, save_name, maximizing_score):
        seen["zorvate"] = (model, save_name, maximizing_score)
        return converted

    def load_system(model, folder, stage, switch_call):
        seen["load"] = (model, folder, stage, switch_call)
        return loaded

    wrapped = [types.SimpleNamespace(name="a"), types.SimpleNamespace(name="b")]
    monkeypatch.setattr(Y, "UZV", types.SimpleNamespace(zorvate_model=zorvate_model, load_system=load_system,
                                                        neuron_modules=lambda model: wrapped))
    monkeypatch.setattr(Y, "configure_zorvane", lambda model, args: [".a", ".b"])
    model = nn.Linear(1, 1)
    args = types.SimpleNamespace(zvn_load_folder="saved/run", zvn_load_stage=3)
    assert Y.zorvate_detection_model(model, args, "name") is loaded
    assert seen == {"zorvate": (model, "name", True), "load": (converted, "saved/run", 3, True)}
    assert logger.lines[-1] == "Zorvane loaded system 3 from saved/run"
    for folder in ("", None):
        logger.lines.clear()
        args = types.SimpleNamespace(zvn_load_folder=folder)
        assert Y.zorvate_detection_model(model, args, "name") is converted
        assert logger.lines == ["Zorvane zorvating 2 modules:\n  .a\n  .b"]


@pytest.mark.parametrize("save_name", [None, 3, type("S", (str,), {})("x")])
def test_save_name_must_be_a_string(recorded, logger, save_name):
    log, _ = recorded
    with pytest.raises(TypeError, match="save_name.*str"):
        Y.zorvate_detection_model(nn.Linear(1, 1), run_args(log), save_name)
    assert log == [] and logger.lines == []


def layer(**attrs):
    module = nn.Identity()
    for key, value in attrs.items():
        setattr(module, key, value)
    return module


def test_prepare_final_model_copies_the_layer_bookkeeping(monkeypatch):
    wrapper = layer(main_module=layer(f=-1, i=0, type="A", np=5), f="wrapper")
    source = types.SimpleNamespace(model=[wrapper, layer(f=[0], i=1, type="B", np=7), layer(f=2, i=2, type="C", np=1)])
    final = types.SimpleNamespace(model=[layer(), layer(f="kept")])
    monkeypatch.setattr(Y, "UZV", types.SimpleNamespace(prepare_final_model=lambda model: final))
    assert Y.prepare_final_model(source) is final
    first, second = final.model
    assert (first.f, first.i, first.type, first.np) == (-1, 0, "A", 5)
    assert second.f == "kept" and not hasattr(second, "i")
    # A source without the attributes: AttributeError, what was copied stays.
    final.model = [layer()]
    source.model = [layer(f=1, i=2)]
    with pytest.raises(AttributeError):
        Y.prepare_final_model(source)
    assert (final.model[0].f, final.model[0].i) == (1, 2)


def test_prepare_final_model_of_a_converted_detector(detector, logger):
    model = Y.zorvate_detection_model(detector, run_args([]), "runs/zvn")
    final = Y.prepare_final_model(model)
    assert final is not model
    for src, dst in zip(model.model, final.model):
        assert (dst.f, dst.i, dst.type, dst.np) == (src.f, src.i, src.type, src.np)
    final.eval()
    with torch.no_grad():
        torch.testing.assert_close(final(torch.rand(1, 3, 64, 64))[0].shape, model.eval()(torch.rand(1, 3, 64, 64))[0].shape)


# plateau schedule

def plateau_args(**extra):
    values = dict(plateau_factor=0.5, plateau_patience=3, plateau_threshold=0.001, lr0=0.01, lrf=0.01)
    values.update(extra)
    return types.SimpleNamespace(**values)


def test_plateau_scheduler_args():
    args = plateau_args()
    kw = Y.plateau_scheduler_args(args)
    assert list(kw.items()) == [("mode", "max"), ("factor", 0.5), ("patience", 3), ("threshold", 0.001),
                                ("threshold_mode", "rel"), ("min_lr", 0.01 * 0.01), ("cooldown", 0)]
    assert Y.plateau_scheduler_args(args) is not kw
    patience = Y.plateau_scheduler_args(plateau_args(plateau_patience=3.0))["patience"]
    assert type(patience) is float
    with pytest.raises(AttributeError):
        Y.plateau_scheduler_args(types.SimpleNamespace(plateau_factor=0.5))


def test_plateau_scheduler_class():
    cls = Y.PlateauScheduler
    assert cls.__bases__ == (torch.optim.lr_scheduler.ReduceLROnPlateau,)
    assert cls.__module__ == "zorvex.integrations.yolo" and cls.__qualname__ == "PlateauScheduler"
    assert cls.__doc__ == ("\n    ReduceLROnPlateau that ignores the arg-less step at the top of the epoch loop.\n\n"
                           "    BaseTrainer calls scheduler.step() once per epoch with no metric. \n"
                           "    The true scheduler step happens in validate.\n    ")


def scheduler():
    optimizer = torch.optim.SGD([nn.Parameter(torch.zeros(1))], lr=0.1)
    trainer = types.SimpleNamespace(optimizer=optimizer, args=plateau_args(plateau_patience=0))
    return Y.build_plateau_scheduler(trainer), optimizer


def test_plateau_step_only_with_a_metric():
    sched, optimizer = scheduler()
    assert type(sched) is Y.PlateauScheduler and sched.optimizer is optimizer
    assert (sched.mode, sched.factor, sched.patience, sched.min_lrs) == ("max", 0.5, 0, [0.0001])
    state = copy.deepcopy(sched.state_dict())
    assert sched.step() is None and sched.step(None) is None and sched.step(metrics=None) is None
    assert sched.state_dict() == state and optimizer.param_groups[0]["lr"] == 0.1
    assert sched.step(0.42) is None
    assert sched.best == 0.42 and sched.last_epoch == 1
    sched.step(1)
    assert type(sched.best) is float and sched.best == 1.0
    sched.step(torch.tensor(0.5))
    assert optimizer.param_groups[0]["lr"] == 0.05


@pytest.mark.parametrize("metric, error", [("0.5", TypeError), (10 ** 400, OverflowError),
                                           (torch.ones(2), ValueError)])
def test_plateau_step_refuses_non_numbers(metric, error):
    sched, _ = scheduler()
    state = copy.deepcopy(sched.state_dict())
    with pytest.raises(error) as info:
        sched.step(metric)
    if error is TypeError:
        assert "metrics" in str(info.value) and "float" in str(info.value) and "str" in str(info.value)
    assert sched.state_dict() == state


def test_build_plateau_scheduler_looks_names_up_late(monkeypatch):
    monkeypatch.setattr(Y, "plateau_scheduler_args", lambda args: {"mode": "min", "patience": 7})
    sched, _ = scheduler()
    assert (sched.mode, sched.patience) == ("min", 7)
    monkeypatch.setattr(Y, "PlateauScheduler", torch.optim.lr_scheduler.ReduceLROnPlateau)
    assert type(scheduler()[0]) is torch.optim.lr_scheduler.ReduceLROnPlateau


# import guard

def test_import_fails_without_ultralytics():
    code = textwrap.dedent("""
        import sys
        sys.modules["ultralytics"] = None
        try:
            import zorvex.integrations.yolo
        except ImportError as e:
            print(type(e.__cause__).__name__)
            print(e)
    """)
    result = run_python(code, env={"PYTHONPATH": "%s:%s/base" % (ROOT, ROOT)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == [
        "ModuleNotFoundError",
        "This module requires imports from ultralytics. Please install it with: pip install ultralytics"]


# the stand-in under the integration's tables and a converted detector's checkpoints

def test_named_constants_are_distinct():
    names = list(Y.SWITCH_MODES.values()) + list(Y.PARAM_VALS_SETTINGS.values())
    values = [getattr(GZV.opts, name) for name in names]
    assert len(set(values)) == len(names) == 7
    assert values == [getattr(GZV, name) for name in names]


def test_converted_detector_survives_what_checkpoints_do(detector, logger):
    import io
    model = Y.zorvate_detection_model(detector, run_args([]), "runs/zvn")
    marks = [(m.f, m.i, m.type, m.np) for m in model.model]
    buffer = io.BytesIO()
    torch.save(copy.deepcopy(model).half(), buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, weights_only=False).float()
    assert [(m.f, m.i, m.type, m.np) for m in loaded.model] == marks
    assert len(UZV.neuron_modules(loaded)) == len(UZV.neuron_modules(model))
    loaded.fuse(verbose=False).eval()
    x = torch.rand(1, 3, 64, 64)
    with torch.no_grad():
        torch.testing.assert_close(loaded(x)[0], model.eval()(x)[0], rtol=1e-2, atol=0.5)
