"""Optimizer and EMA hand-over, EMA weight swap and trainer callbacks of a detection run."""
import collections
import inspect
import types

import yolo_env  # noqa: F401  (before ultralytics is imported)

import numpy as np
import pytest
import torch
from torch import nn
from ultralytics.engine.trainer import BaseTrainer
from ultralytics.optim.muon import MuSGD
from ultralytics.utils.torch_utils import ModelEMA

from zorvane import globals_zorvane as GZV
from zorvane import utils_zorvane as UZV
from zorvex.integrations import yolo

# ---------------------------------------------------------------- fixtures


class Loader:
    def __init__(self, samples=1000, batches=10):
        self.dataset = list(range(samples))
        self.batches = batches

    def __len__(self):
        return self.batches


pytestmark = pytest.mark.usefixtures("fresh_tracker")


def small_net():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.Flatten(), nn.LazyLinear(2))


def conv_bn():
    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.Conv2d(4, 2, 1))
    net(torch.randn(2, 3, 6, 6))  # running statistics and the batch counter move
    return net


def make_trainer(model, **attrs):
    args = types.SimpleNamespace(weight_decay=0.0005, nbs=64, optimizer="SGD", lr0=0.01, momentum=0.937,
                                 plateau_factor=0.5, plateau_patience=3, plateau_threshold=0.001, lrf=0.01)
    trainer = types.SimpleNamespace(args=args, batch_size=16, accumulate=4, epochs=100, train_loader=Loader(),
                                    model=model, optimizer=None, ema=None, epoch=3, data={"nc": 2},
                                    fitness=None, metrics={}, tloss=None, stop=False, callbacks=[])
    trainer.build_optimizer = types.MethodType(BaseTrainer.build_optimizer, trainer)
    trainer.add_callback = lambda event, fn: trainer.callbacks.append((event, fn))
    for name, value in attrs.items():
        setattr(trainer, name, value)
    return trainer


class Recorder:
    """A tracker that records its calls and answers as told."""

    def __init__(self, answer=None, setup_answer=None):
        self.calls = []
        self.member_vars = {"mode": "n"}
        self.answer = answer  # of add_validation_score
        self.setup_answer = setup_answer

    def set_optimizer(self, cls):
        self.calls.append(("set_optimizer", cls))

    def set_scheduler(self, cls):
        self.calls.append(("set_scheduler", cls))

    def setup_optimizer(self, model, optimizer_kwargs, scheduler_kwargs):
        self.calls.append(("setup_optimizer", model, optimizer_kwargs, scheduler_kwargs))
        if self.setup_answer is not None:
            return self.setup_answer
        groups = optimizer_kwargs["params"]
        return torch.optim.SGD([dict(g) for g in groups], lr=0.5), "schedule"

    def add_extra_score_without_graphing(self, score, name):
        self.calls.append(("extra", score, name))

    def get_current_zx_scores(self):
        return {}

    def add_validation_score(self, score, model):
        self.calls.append(("score", score, model))
        return self.answer


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(GZV, "zvn_tracker", rec)
    return rec


def state(model):
    return {k: v.clone() for k, v in model.state_dict().items()}


def same_state(model, saved):
    now = model.state_dict()
    return now.keys() == saved.keys() and all(torch.equal(now[k], saved[k]) for k in saved)


# ---------------------------------------------------------------- optimizer and EMA set-up


class RecordingFactory:
    """build_optimizer stand-in: records its keywords, returns a fixed optimizer."""

    def __init__(self, optimizer):
        self.optimizer = optimizer
        self.kwargs = None

    def __call__(self, **kwargs):
        self.kwargs = kwargs
        return self.optimizer


@pytest.mark.parametrize("decay, batch, accumulate, nbs, samples, epochs, want_decay, want_iterations", [
    (0.0005, 16, 4, 64, 1000, 100, 0.0005, 1600),
    (0.0005, 128, 1, 64, 1000, 100, 0.001, 800),
    (0.0005, 16, 4, 64, 640, 1, 0.0005, 10),
    (0.001, 8, 2, 64, 65, 3, 0.00025, 6),
])
def test_decay_and_iterations_reach_the_factory(recorder, decay, batch, accumulate, nbs, samples, epochs,
                                                 want_decay, want_iterations):
    net = small_net()
    factory = RecordingFactory(torch.optim.SGD(net.parameters(), lr=0.1))
    trainer = make_trainer(net, batch_size=batch, accumulate=accumulate, epochs=epochs,
                           train_loader=Loader(samples), build_optimizer=factory)
    trainer.args.weight_decay, trainer.args.nbs = decay, nbs
    yolo.setup_zorvated_optimizer(trainer)
    kw = factory.kwargs
    assert list(kw) == ["model", "name", "lr", "momentum", "decay", "iterations"]
    assert kw["model"] is net and kw["name"] == "SGD" and kw["lr"] == 0.01 and kw["momentum"] == 0.937
    assert kw["decay"] == pytest.approx(want_decay, rel=1e-12)
    assert kw["iterations"] == want_iterations and isinstance(kw["iterations"], int)


class ExtraDefault(torch.optim.SGD):
    """An optimizer whose defaults carry a key its constructor does not take."""

    def __init__(self, params, lr=0.1, momentum=0.0):
        super().__init__(params, lr=lr, momentum=momentum)
        self.defaults["not_a_parameter"] = 7


def test_tracker_gets_class_schedule_and_filtered_keywords(recorder):
    net = small_net()
    net(torch.zeros(1, 3, 6, 6))
    grouped = ExtraDefault([{"params": [net[0].weight], "lr": 0.2}, {"params": [net[0].bias]}], momentum=0.9)
    trainer = make_trainer(net, build_optimizer=RecordingFactory(grouped))
    yolo.setup_zorvated_optimizer(trainer)
    assert [c[0] for c in recorder.calls] == ["set_optimizer", "set_scheduler", "setup_optimizer"]
    assert recorder.calls[0][1] is ExtraDefault
    assert recorder.calls[1][1] is torch.optim.lr_scheduler.ReduceLROnPlateau
    _, model, kwargs, schedule = recorder.calls[2]
    assert model is net
    accepted = inspect.signature(ExtraDefault.__init__).parameters
    assert list(kwargs) == ["params"] + [k for k in grouped.defaults if k in accepted]
    assert "not_a_parameter" not in kwargs and kwargs["momentum"] == 0.9
    assert schedule == yolo.plateau_scheduler_args(trainer.args)
    # The groups are new dictionaries: changing them leaves the factory's optimizer alone.
    assert [g["params"] for g in kwargs["params"]] == [g["params"] for g in grouped.param_groups]
    before = [dict(g) for g in grouped.param_groups]
    kwargs["params"][0]["lr"] = 99.0
    kwargs["params"][1].pop("momentum")
    kwargs["params"][1]["extra"] = 1
    assert grouped.param_groups == before
    # The tracker's answer is installed, its schedule dropped.
    assert isinstance(trainer.optimizer, torch.optim.SGD) and trainer.optimizer is not grouped


def test_adamw_from_the_real_factory_drops_its_non_parameter_default():
    net = small_net()
    net(torch.zeros(1, 3, 6, 6))
    trainer = make_trainer(net)
    trainer.args.optimizer = "AdamW"
    yolo.setup_zorvated_optimizer(trainer)
    opt = trainer.optimizer
    assert type(opt) is torch.optim.AdamW
    assert [g["param_group"] for g in opt.param_groups] == ["weight", "bn", "bias"]
    assert [g["weight_decay"] for g in opt.param_groups] == [0.0005, 0.0, 0.0]
    assert all(g["betas"] == (0.937, 0.999) for g in opt.param_groups)


def test_auto_choice_is_kept_but_not_its_momentum(logger):
    """optimizer=auto writes its optimizer and lr0 into args, not its momentum: a rebuild differs there."""
    net = small_net()
    net(torch.zeros(1, 3, 6, 6))
    trainer = make_trainer(net, train_loader=Loader(samples=64), epochs=10)
    trainer.args.optimizer = "auto"
    yolo.setup_zorvated_optimizer(trainer)
    first = trainer.optimizer
    lr_fit = round(0.002 * 5 / (4 + 2), 6)
    assert (trainer.args.optimizer, trainer.args.lr0) == ("AdamW", lr_fit)
    yolo.rebuild_zorvated_optimizer(trainer)
    second = trainer.optimizer
    assert type(first) is type(second) is torch.optim.AdamW
    assert {g["lr"] for g in first.param_groups} == {g["lr"] for g in second.param_groups} == {lr_fit}
    assert first.param_groups[0]["betas"] == (0.9, 0.999) and second.param_groups[0]["betas"] == (0.937, 0.999)


@pytest.mark.parametrize("given, want_initial, want_group", [
    ({}, 0.5, "weight"),
    ({"initial_lr": 0.03}, 0.03, "weight"),
    ({"param_group": "bias"}, 0.5, "bias"),
])
def test_group_keys_filled_only_where_missing(monkeypatch, given, want_initial, want_group):
    net = small_net()
    net(torch.zeros(1, 3, 6, 6))
    answer = torch.optim.SGD([{"params": list(net.parameters()), "lr": 0.5, **given}], lr=0.1)
    monkeypatch.setattr(GZV, "zvn_tracker", Recorder(setup_answer=(answer, None)))
    trainer = make_trainer(net)
    yolo.setup_zorvated_optimizer(trainer)
    (group,) = trainer.optimizer.param_groups
    assert group["initial_lr"] == want_initial and group["param_group"] == want_group


@pytest.mark.parametrize("answer", [(), ("only",), ("a", "b", "c")])
def test_answer_must_be_two_items(monkeypatch, answer):
    rec = Recorder(setup_answer=answer)
    monkeypatch.setattr(GZV, "zvn_tracker", rec)
    trainer = make_trainer(small_net(), optimizer="previous")
    with pytest.raises(ValueError):
        yolo.setup_zorvated_optimizer(trainer)
    assert trainer.optimizer == "previous"
    assert [c[0] for c in rec.calls] == ["set_optimizer", "set_scheduler", "setup_optimizer"]


def detection_model():
    from ultralytics.nn.tasks import DetectionModel
    torch.manual_seed(0)
    return DetectionModel("yolov8n.yaml", nc=2, verbose=False)


@pytest.fixture(scope="module")
def musgd_run():
    """optimizer=auto on a run long enough for MuSGD, through the real factory and tracker."""
    saved = GZV.zvn_tracker.optimizer_class, GZV.zvn_tracker.scheduler_class
    model = detection_model()
    trainer = make_trainer(model, train_loader=Loader(samples=20000), epochs=100)
    trainer.args.optimizer, trainer.args.lr0 = "auto", 0.123
    grouped = trainer.build_optimizer(model=model, name="auto", lr=0.01, momentum=0.937, decay=0.0005,
                                      iterations=20000)
    trainer.args.optimizer, trainer.args.lr0 = "auto", 0.123
    yolo.setup_zorvated_optimizer(trainer)
    yield trainer, grouped
    GZV.zvn_tracker.optimizer_class, GZV.zvn_tracker.scheduler_class = saved


def test_musgd_rebuilt_with_its_own_muon_and_sgd(musgd_run):
    trainer, grouped = musgd_run
    opt = trainer.optimizer
    assert trainer.args.optimizer == "MuSGD" and trainer.args.lr0 == 0.01
    assert type(opt) is MuSGD and (opt.muon, opt.sgd) == (grouped.muon, grouped.sgd) == (0.2, 1.0)
    assert [(g["lr"], g["param_group"], g["weight_decay"], g["use_muon"], len(g["params"]))
            for g in opt.param_groups] == \
        [(g["lr"], g["param_group"], g["weight_decay"], g["use_muon"], len(g["params"]))
         for g in grouped.param_groups]
    assert sorted({g["lr"] for g in opt.param_groups}) == pytest.approx([0.01, 0.03])


def test_warm_up_ends_on_every_groups_own_lr(musgd_run):
    """ultralytics' warm-up ramps each group from 0 (bias: warmup_bias_lr) to initial_lr * lf."""
    trainer, grouped = musgd_run
    opt = trainer.optimizer
    own = [g["lr"] for g in opt.param_groups]
    assert [g["initial_lr"] for g in opt.param_groups] == own
    nw, lf, warmup_bias_lr = 30, 1.0, 0.0
    for ni in (0, nw // 2, nw):
        for x in opt.param_groups:
            start = warmup_bias_lr if x.get("param_group") == "bias" else 0.0
            x["lr"] = float(np.interp(ni, [0, nw], [start, x["initial_lr"] * lf]))
        assert all(g["lr"] <= lr + 1e-15 for g, lr in zip(opt.param_groups, own))
    assert [g["lr"] for g in opt.param_groups] == pytest.approx(own)
    assert max(own) == pytest.approx(3 * min(own))
    for g, lr in zip(opt.param_groups, own):
        g["lr"] = lr


def test_tracker_setup_reapplies_the_mode_switches():
    """ultralytics turns requires_grad on for every parameter; the tracker's set-up undoes it per role."""
    net = UZV.zorvate_model(nn.Sequential(nn.Linear(3, 4), nn.ReLU(), nn.Linear(4, 2)))
    roles = {}
    for name, p in net.named_parameters():
        p.requires_grad_(True)
        roles[name] = getattr(p, "parameter_type", "neuron")
    trainer = make_trainer(net)
    yolo.setup_zorvated_optimizer(trainer)
    assert type(trainer.optimizer) is torch.optim.SGD
    for name, p in net.named_parameters():
        assert p.requires_grad == (roles[name] == "neuron"), name
    assert GZV.zvn_tracker.scheduler.mode == "max" and GZV.zvn_tracker.scheduler.optimizer is trainer.optimizer


@pytest.mark.parametrize("old_updates", [None, 37])
def test_rebuild_makes_a_new_ema_with_the_old_count(logger, old_updates):
    net = conv_bn()
    old = None if old_updates is None else ModelEMA(net, updates=old_updates)
    trainer = make_trainer(net, ema=old, epoch=5)
    yolo.rebuild_zorvated_optimizer(trainer)
    ema = trainer.ema
    assert isinstance(ema, ModelEMA) and ema is not old
    assert ema.updates == (old_updates or 0)
    assert ema.ema.state_dict().keys() == net.state_dict().keys()
    groups = trainer.optimizer.param_groups
    lrs = sorted({g["lr"] for g in groups})
    assert logger.lines == ["Zorvane restructured at epoch 5. Rebuilt the optimizer with %d param groups at lr %s, "
                         "a fresh plateau schedule, and the EMA at %d updates." % (len(groups), lrs, old_updates or 0)]


def test_rebuild_line_lists_distinct_lrs_ascending(monkeypatch, logger):
    net = conv_bn()
    params = list(net.parameters())
    answer = torch.optim.SGD([{"params": params[0:1], "lr": 0.01}, {"params": params[1:2], "lr": 0.001},
                              {"params": params[2:], "lr": 0.01}], lr=0.1)
    monkeypatch.setattr(GZV, "zvn_tracker", Recorder(setup_answer=(answer, None)))
    trainer = make_trainer(net, epoch=12)
    yolo.rebuild_zorvated_optimizer(trainer)
    assert logger.lines == ["Zorvane restructured at epoch 12. Rebuilt the optimizer with 3 param groups at lr "
                         "[0.001, 0.01], a fresh plateau schedule, and the EMA at 0 updates."]


# ---------------------------------------------------------------- EMA weight swap


def test_swap_keys_are_parameters_and_running_statistics():
    net = conv_bn()
    net.add_module("tied", nn.Linear(2, 2))
    net.tied_again = net.tied
    net.register_buffer("counter_running_var_not", torch.zeros(1))
    keys = yolo.ema_weight_keys(net)
    assert isinstance(keys, set)
    assert keys == {"0.weight", "0.bias", "1.weight", "1.bias", "1.running_mean", "1.running_var",
                    "2.weight", "2.bias", "tied.weight", "tied.bias"}


def perturbed_ema(net):
    ema = ModelEMA(net)
    with torch.no_grad():
        for v in ema.ema.state_dict().values():
            if v.dtype.is_floating_point:
                v.add_(torch.randn_like(v))
            else:
                v.add_(5)
    return ema


def test_swap_round_trip_bit_for_bit():
    net = conv_bn()
    trainer = make_trainer(net, ema=perturbed_ema(net))
    live_before, ema_before = state(net), state(trainer.ema.ema)
    keys = yolo.ema_weight_keys(net)
    with torch.enable_grad():
        saved = yolo.swap_in_ema_weights(trainer)
    assert type(saved) is dict and set(saved) == keys
    now, ema = net.state_dict(), trainer.ema.ema.state_dict()
    for k in now:
        assert torch.equal(now[k], ema[k] if k in keys else live_before[k]), k
        if k in keys:
            assert torch.equal(saved[k], live_before[k]) and saved[k].data_ptr() != now[k].data_ptr()
            assert not saved[k].requires_grad
    assert not torch.equal(now["1.num_batches_tracked"], ema["1.num_batches_tracked"])
    for p in net.parameters():
        assert p.is_leaf and p.grad_fn is None and p.requires_grad
    with torch.enable_grad():
        assert yolo.restore_live_weights(trainer, saved) is None
    assert same_state(net, live_before) and same_state(trainer.ema.ema, ema_before)


@pytest.mark.parametrize("spoil, key, error", [
    ("missing", "2.bias", KeyError),
    ("shape", "0.weight", RuntimeError),
    ("broadcast", "1.running_var", RuntimeError),  # copy_ would broadcast it silently
])
def test_swap_checks_every_key_before_the_first_copy(monkeypatch, spoil, key, error):
    net = conv_bn()
    ema = perturbed_ema(net)
    module, name = ema.ema[int(key[0])], key[2:]
    if spoil == "missing":
        delattr(module, name)
        setattr(module, name, None)
    elif spoil == "shape":
        module.weight = nn.Parameter(torch.zeros(4, 3, 3, 1))
    else:
        module.running_var = torch.ones(1)
    # The spoiled key comes last, after every other key could have been copied.
    order = sorted(yolo.ema_weight_keys(net) - {key}) + [key]
    monkeypatch.setattr(yolo, "ema_weight_keys", lambda model: order)
    trainer = make_trainer(net, ema=ema)
    live_before = state(net)
    with pytest.raises(error) as info:
        yolo.swap_in_ema_weights(trainer)
    assert key in str(info.value)
    assert same_state(net, live_before)


@pytest.mark.parametrize("position", ["first", "middle", "last"])
def test_swap_is_all_or_nothing_when_a_copy_fails(monkeypatch, position):
    """A live tensor that cannot be written (an expanded view) fails its copy after the checks."""
    net = conv_bn()
    ema = perturbed_ema(net)
    net[1].running_var = torch.ones(1).expand(4)  # one element seen four times: copy_ refuses it
    key = "1.running_var"
    others = sorted(yolo.ema_weight_keys(net) - {key})
    at = {"first": 0, "middle": len(others) // 2, "last": len(others)}[position]
    monkeypatch.setattr(yolo, "ema_weight_keys", lambda model: others[:at] + [key] + others[at:])
    trainer = make_trainer(net, ema=ema)
    live_before = state(net)
    with pytest.raises(RuntimeError, match="memory location"):
        yolo.swap_in_ema_weights(trainer)
    assert same_state(net, live_before)


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("saved", [None, [], types.MappingProxyType({}), collections.OrderedDict(), DictSubclass()])
def test_restore_needs_a_plain_dict(saved):
    net = conv_bn()
    before = state(net)
    with pytest.raises(TypeError, match=r"saved.*dict.*" + type(saved).__name__):
        yolo.restore_live_weights(make_trainer(net), saved)
    assert same_state(net, before)


def test_restore_of_nothing_changes_nothing_and_missing_keys_raise():
    net = conv_bn()
    before = state(net)
    yolo.restore_live_weights(make_trainer(net), {})
    assert same_state(net, before)
    with pytest.raises(KeyError):
        yolo.restore_live_weights(make_trainer(net), {"0.weight": torch.zeros(4, 3, 3, 3), "nope": torch.zeros(1)})
    assert torch.equal(net[0].weight, torch.zeros(4, 3, 3, 3))


# ---------------------------------------------------------------- callbacks


def test_registration_order():
    trainer = make_trainer(small_net())
    yolo.register_zorvated_callbacks(trainer)
    assert trainer.callbacks == [("on_train_start", yolo.zorvated_train_start),
                                 ("on_train_epoch_end", yolo.zorvated_train_epoch_end),
                                 ("on_fit_epoch_end", yolo.zorvated_fit_epoch_end)]


@pytest.mark.parametrize("zorvex, warmup, batches, fails", [
    (True, 99, 100, False),
    (True, 100, 100, True),
    (True, 150, 100, True),
    (False, 1000, 100, False),
])
def test_correlation_warm_up_must_fit_one_epoch(zorvex, warmup, batches, fails):
    GZV.opts.set_zorvex(zorvex)
    GZV.opts.set_initial_correlation_batches(warmup)
    # With the add-on off nothing is read: not even the loader.
    trainer = make_trainer(small_net(), train_loader=Loader(batches=batches) if zorvex else None)
    if not fails:
        assert yolo.check_correlation_batches_fit(trainer) is None
        return
    with pytest.raises(ValueError) as info:
        yolo.check_correlation_batches_fit(trainer)
    assert str(info.value) == ("initial_correlation_batches (%d) must be smaller than the 100 iterations in one "
                               "training epoch. Lower it, or lower batch." % warmup)


def test_train_start_hands_over_then_checks(recorder):
    GZV.opts.set_zorvex(True)
    GZV.opts.set_initial_correlation_batches(10)
    trainer = make_trainer(small_net(), train_loader=Loader(batches=10))
    with pytest.raises(ValueError):
        yolo.zorvated_train_start(trainer)
    assert [c[0] for c in recorder.calls] == ["set_optimizer", "set_scheduler", "setup_optimizer"]
    assert isinstance(trainer.optimizer, torch.optim.SGD)


@pytest.mark.parametrize("tloss, reported", [
    (None, None),
    ({}, 0.0),
    ({"box": 1, "cls": 2, "dfl": 0.5}, 3.5),
    ({"box": torch.tensor(0.25), "cls": np.float32(0.5)}, 0.75),
])
def test_train_epoch_end_reports_the_summed_loss(recorder, tloss, reported):
    yolo.zorvated_train_epoch_end(make_trainer(small_net(), tloss=tloss))
    if reported is None:
        assert recorder.calls == []
    else:
        assert recorder.calls == [("extra", reported, "train_loss")]
        assert type(recorder.calls[0][1]) is float


@pytest.mark.parametrize("zorvex, mode, scores, expected", [
    (False, "p", {"a": 0.25, "b": 0.75}, "fitness"),
    (True, "n", {"a": 0.25, "b": 0.75}, "fitness"),
    (True, "p", {"a": 0.25, "b": 0.75}, 0.5),
    (True, "p", {"a": 1, "b": 2}, 1.5),
    (True, "p", {}, 0.0),
])
def test_validation_score(monkeypatch, zorvex, mode, scores, expected):
    GZV.opts.set_zorvex(zorvex)
    tracker = GZV.zvn_tracker
    tracker.member_vars["mode"] = mode
    tracker.member_vars["zx_scores"] = scores
    if not zorvex:
        monkeypatch.setattr(GZV, "zvn_tracker", None)  # not read with the add-on off
    fitness = np.float64(0.123)
    score = yolo.zvn_validation_score(make_trainer(small_net(), fitness=fitness))
    if expected == "fitness":
        assert score is fitness
    else:
        assert type(score) is float and score == expected


def fit_trainer(answer, monkeypatch, **attrs):
    net = conv_bn()
    rec = Recorder(answer=answer)
    monkeypatch.setattr(GZV, "zvn_tracker", rec)
    settings = dict(ema=perturbed_ema(net), fitness=0.4, optimizer="old optimizer",
                    metrics={"metrics/mAP50(B)": 0.3, "val/box_loss": 1.5})
    settings.update(attrs)
    trainer = make_trainer(net, **settings)
    yolo.zorvated_train_epoch_end(trainer)  # a trained epoch: the next fit-epoch-end acts
    rec.calls.clear()
    return trainer, rec


def test_fit_epoch_end_reports_metrics_before_scoring(monkeypatch, logger):
    trainer, rec = fit_trainer(None, monkeypatch)
    net = trainer.model
    rec.answer = (net, False, False)
    yolo.zorvated_fit_epoch_end(trainer)
    assert rec.calls == [("extra", 0.3, "metrics/mAP50(B)"), ("extra", 1.5, "val/box_loss"),
                         ("score", 0.4, net)]


def test_answer_complete_stops_with_the_ema_weights(monkeypatch, logger):
    trainer, rec = fit_trainer(None, monkeypatch)
    net, ema_state = trainer.model, state(trainer.ema.ema)
    rec.answer = (nn.Linear(1, 1), True, True)
    yolo.zorvated_fit_epoch_end(trainer)
    assert logger.lines == ["Zorvane reported training complete, stopping."]
    assert trainer.stop is True and trainer.model is net and trainer.optimizer == "old optimizer"
    keys = yolo.ema_weight_keys(net)
    assert all(torch.equal(net.state_dict()[k], ema_state[k]) for k in keys)


def test_answer_restructured_installs_the_model_and_rebuilds(monkeypatch, logger):
    trainer, rec = fit_trainer(None, monkeypatch)
    old_ema = trainer.ema
    old_ema.updates = 11
    new = conv_bn().double()
    rec.answer = (new, True, False)
    yolo.zorvated_fit_epoch_end(trainer)
    assert trainer.model is new and trainer.stop is False
    assert [c[0] for c in rec.calls] == ["extra", "extra", "score", "set_optimizer", "set_scheduler",
                                         "setup_optimizer"]
    assert rec.calls[-1][1] is new and isinstance(trainer.optimizer, torch.optim.SGD)
    assert trainer.ema is not old_ema and trainer.ema.updates == 11
    assert trainer.ema.ema.state_dict().keys() == new.state_dict().keys()
    assert len(logger.lines) == 1 and logger.lines[0].startswith("Zorvane restructured at epoch 3.")


def test_restructured_model_moves_to_the_old_models_device(monkeypatch, logger):
    trainer, rec = fit_trainer(None, monkeypatch)
    moved = []

    class Returned(nn.Linear):
        def to(self, *args, **kwargs):
            moved.append(args)
            return self

    new = Returned(2, 2)
    rec.answer = (new, 1, 0)
    yolo.zorvated_fit_epoch_end(trainer)
    assert moved == [(torch.device("cpu"),)] and trainer.model is new


def test_answer_unchanged_restores_the_live_weights(monkeypatch, logger):
    trainer, rec = fit_trainer(None, monkeypatch)
    net = trainer.model
    before = state(net)
    rec.answer = (conv_bn(), False, False)
    yolo.zorvated_fit_epoch_end(trainer)
    assert trainer.model is net and same_state(net, before) and trainer.optimizer == "old optimizer"
    assert logger.lines == [] and trainer.stop is False


@pytest.mark.parametrize("answer", [("m", False), ("m", False, False, False), None])
def test_answer_of_the_wrong_size_keeps_the_ema_weights(monkeypatch, answer):
    trainer, rec = fit_trainer(answer, monkeypatch)
    net, ema_state = trainer.model, state(trainer.ema.ema)
    with pytest.raises((ValueError, TypeError)):
        yolo.zorvated_fit_epoch_end(trainer)
    assert all(torch.equal(net.state_dict()[k], ema_state[k]) for k in yolo.ema_weight_keys(net))


def test_no_fitness_no_parameters_no_metrics(monkeypatch):
    trainer, rec = fit_trainer(("m", False, False), monkeypatch, fitness=None)
    before = state(trainer.model)
    yolo.zorvated_fit_epoch_end(trainer)
    assert rec.calls == [] and same_state(trainer.model, before)

    trainer, rec = fit_trainer(("m", False, False), monkeypatch)
    trainer.model = nn.ReLU()
    with pytest.raises(RuntimeError, match=r"model \(ReLU\) has no parameters"):
        yolo.zorvated_fit_epoch_end(trainer)
    assert [c[0] for c in rec.calls] == ["extra", "extra"]

    trainer, rec = fit_trainer(("m", False, False), monkeypatch, metrics=None)
    with pytest.raises(AttributeError):
        yolo.zorvated_fit_epoch_end(trainer)


def test_one_score_per_trained_epoch(monkeypatch):
    """The final validation fires on_fit_epoch_end again without a trained epoch: it does nothing."""
    trainer, rec = fit_trainer(None, monkeypatch)
    rec.answer = (trainer.model, False, False)
    yolo.zorvated_fit_epoch_end(trainer)
    assert [c[0] for c in rec.calls] == ["extra", "extra", "score"]
    rec.calls.clear()
    before = state(trainer.model)
    trainer.epoch += 1
    yolo.zorvated_fit_epoch_end(trainer)
    assert rec.calls == [] and same_state(trainer.model, before)
    # An epoch without validation (fitness None) uses up its mark too.
    yolo.zorvated_train_epoch_end(trainer)
    trainer.fitness = None
    yolo.zorvated_fit_epoch_end(trainer)
    trainer.fitness = 0.5
    yolo.zorvated_fit_epoch_end(trainer)
    assert rec.calls == []
    yolo.zorvated_train_epoch_end(trainer)
    yolo.zorvated_fit_epoch_end(trainer)
    assert [c[0] for c in rec.calls] == ["extra", "extra", "score"]


# ---------------------------------------------------------------- a run through the real tracker


def test_three_answers_of_the_stand_in_tracker(logger):
    """n epoch -> p mode (restructured), p epoch -> dendrite installed (restructured), n epoch -> complete."""
    GZV.opts.set_zorvex(True)
    GZV.opts.set_n_epochs_per_phase(1)
    GZV.opts.set_p_epochs_per_phase(1)
    GZV.opts.set_max_dendrites(1)
    torch.manual_seed(0)
    net = UZV.zorvate_model(nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2)))
    trainer = make_trainer(net, train_loader=Loader(samples=64, batches=8), fitness=0.5, metrics={"m": 1.0})
    trainer.ema = ModelEMA(net)
    yolo.zorvated_train_start(trainer)
    answers = []
    for epoch in range(3):
        trainer.epoch = epoch
        trainer.tloss = {"loss": 1.0 / (epoch + 1)}
        before = trainer.optimizer
        yolo.zorvated_train_epoch_end(trainer)
        yolo.zorvated_fit_epoch_end(trainer)
        answers.append((GZV.zvn_tracker.member_vars["mode"], trainer.optimizer is not before, trainer.stop))
        trainer.ema.updates += 8
    assert answers == [("p", True, False), ("n", True, False), ("n", False, True)]
    assert max(nm.dendrite_module.num_dendrites for nm in UZV.neuron_modules(trainer.model)) == 1
    assert trainer.ema.ema.state_dict().keys() == trainer.model.state_dict().keys()
    assert GZV.zvn_tracker.member_vars["extra_scores"]["train_loss"] == [1.0, 0.5, 1.0 / 3]
    assert [line.split(".")[0] for line in logger.lines] == ["Zorvane restructured at epoch 0",
                                                          "Zorvane restructured at epoch 1",
                                                          "Zorvane reported training complete, stopping"]
    assert "EMA at 8 updates" in logger.lines[1]


def test_module_names_are_looked_up_at_each_call(monkeypatch, logger):
    calls = []
    trainer, rec = fit_trainer(None, monkeypatch)
    rec.answer = ("returned", False, False)
    monkeypatch.setattr(yolo, "swap_in_ema_weights", lambda t: calls.append("swap") or {"k": 1})
    monkeypatch.setattr(yolo, "zvn_validation_score", lambda t: calls.append("score") or 0.9)
    monkeypatch.setattr(yolo, "restore_live_weights", lambda t, saved: calls.append(("restore", saved)))
    yolo.zorvated_fit_epoch_end(trainer)
    assert calls == ["swap", "score", ("restore", {"k": 1})] and rec.calls[-1][:2] == ("score", 0.9)

    monkeypatch.setattr(yolo, "setup_zorvated_optimizer", lambda t: calls.append("setup"))
    monkeypatch.setattr(yolo, "ModelEMA", lambda model, updates: ("ema", model, updates))
    trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.25)
    trainer.ema = None
    yolo.rebuild_zorvated_optimizer(trainer)
    assert calls[-1] == "setup" and trainer.ema == ("ema", trainer.model, 0)
    assert logger.lines[-1].endswith("1 param groups at lr [0.25], a fresh plateau schedule, and the EMA at 0 updates.")

    start = lambda t: None  # noqa: E731
    monkeypatch.setattr(yolo, "zorvated_train_start", start)
    yolo.register_zorvated_callbacks(trainer)
    assert trainer.callbacks[0] == ("on_train_start", start)


# ---------------------------------------------------------------- sums handed to the tracker

# Values whose left-to-right float sum differs from a compensated one.
UNEVEN_SUMS = [[1e16, 1.0, -1e16], [0.1] * 10, [1e100, 1.0, -1e100, 1e-3, 2.5]]


def fsum(values, start=0):
    import math
    return math.fsum([start, *values])


@pytest.mark.parametrize("values", UNEVEN_SUMS)
@pytest.mark.parametrize("builtin", [True, False])
def test_sums_are_pythons_own(recorder, monkeypatch, values, builtin):
    """The loss total and the p-mode mean are what Python's sum gives (compensated from 3.12 on)."""
    expected_sum = sum
    if not builtin:  # a compensated sum in the module's namespace, as 3.12's builtin is
        monkeypatch.setattr(yolo, "sum", fsum, raising=False)
        expected_sum = fsum
    tloss = {"l%d" % i: (torch.tensor(v, dtype=torch.float64) if i % 2 else v) for i, v in enumerate(values)}
    yolo.zorvated_train_epoch_end(make_trainer(small_net(), tloss=tloss))
    assert recorder.calls == [("extra", expected_sum(values), "train_loss")]
    GZV.opts.set_zorvex(True)
    recorder.member_vars["mode"] = "p"
    recorder.get_current_zx_scores = lambda: {"layer%d" % i: v for i, v in enumerate(values)}
    score = yolo.zvn_validation_score(make_trainer(small_net()))
    assert score == expected_sum(values) / len(values)


# ---------------------------------------------------------------- runs a dendrite run refuses


def dendrite_checkpoint(path):
    from zorvane.modules_zorvane import ZVNNeuronModule
    torch.save({"model": nn.Sequential(ZVNNeuronModule(nn.Linear(2, 2), "0")), "epoch": 3}, path)
    return path


def plain_checkpoint(path):
    torch.save({"model": nn.Sequential(nn.Linear(2, 2)), "epoch": 3}, path)
    return path


@pytest.mark.parametrize("args, trainer_attrs, message", [
    ({"val": False}, {}, "val=False is not supported by a dendrite run"),
    ({"val": True, "resume": "runs/train/weights/last.pt"}, {}, "resume is not supported by a dendrite run"),
    ({"resume": False}, {"resume": True}, "resume is not supported"),
    ({"model": dendrite_checkpoint}, {}, "holds a model of a dendrite run"),
    ({"model": "yolov8n.yaml", "pretrained": dendrite_checkpoint}, {}, "holds a model of a dendrite run"),
    ({"val": True, "resume": False, "model": "yolov8n.yaml", "pretrained": False}, {}, None),
    ({"model": plain_checkpoint, "pretrained": True}, {}, None),
    ({"model": "missing.pt"}, {}, None),
    ({}, {}, None),  # arguments a trainer does not have are not checked
])
def test_runs_a_dendrite_run_cannot_follow_are_refused(recorder, tmp_path, args, trainer_attrs, message):
    trainer = make_trainer(small_net(), **trainer_attrs)
    for name, value in args.items():
        if callable(value):
            value = value(str(tmp_path / "best.pt"))
        setattr(trainer.args, name, value)
    if message is None:
        yolo.register_zorvated_callbacks(trainer)
        assert len(trainer.callbacks) == 3
        return
    with pytest.raises(ValueError, match=message) as info:
        yolo.register_zorvated_callbacks(trainer)
    assert trainer.callbacks == []
    if "checkpoint" in message or "holds" in message:
        assert str(tmp_path / "best.pt") in str(info.value)
    # At train start the same, before the optimizer is handed over.
    with pytest.raises(ValueError, match=message):
        yolo.zorvated_train_start(trainer)
    assert recorder.calls == []
