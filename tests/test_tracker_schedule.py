"""The stand-in tracker as a detection run drives it: given groups, plateau steps, the switch modes."""
import pytest
import torch
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvane import utils_zorvane as UZV


pytestmark = pytest.mark.usefixtures("fresh_tracker")


def wrapped_net():
    torch.manual_seed(0)
    return UZV.zorvate_model(nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2)))


def test_setup_takes_given_groups_and_builds_the_schedule():
    tracker = GZV.zvn_tracker
    net = wrapped_net()
    params = list(net.parameters())
    for p in params:
        p.requires_grad_(True)
    tracker.set_optimizer(torch.optim.SGD)
    tracker.set_scheduler(torch.optim.lr_scheduler.ReduceLROnPlateau)
    kwargs = {"params": [{"params": params[:1], "lr": 0.3}, {"params": params[1:]}], "lr": 0.1, "momentum": 0.9}
    opt, schedule = tracker.setup_optimizer(net, kwargs, {"mode": "max", "factor": 0.5, "patience": 0})
    assert [g["lr"] for g in opt.param_groups] == [0.3, 0.1]
    assert [g["params"] for g in opt.param_groups] == [params[:1], params[1:]]
    assert "params" in kwargs and len(kwargs) == 3  # the caller's dictionary is left alone
    assert tracker.scheduler is schedule and schedule.optimizer is opt
    # the mode's gradient switches are re-applied: candidates do not learn in n mode
    assert all(p.requires_grad == (getattr(p, "parameter_type", "neuron") == "neuron") for p in params)


def test_each_score_steps_the_plateau_schedule():
    tracker = GZV.zvn_tracker
    GZV.opts.set_switch_mode(GZV.DOING_NO_SWITCH)
    net = wrapped_net()
    tracker.set_scheduler(torch.optim.lr_scheduler.ReduceLROnPlateau)
    opt, _ = tracker.setup_optimizer(net, {"lr": 0.1}, {"mode": "max", "factor": 0.5, "patience": 0})
    lrs = []
    for score in (1.0, 0.5, 0.4, 2.0):
        assert tracker.add_validation_score(score, net) == (net, False, False)
        lrs.append(opt.param_groups[0]["lr"])
    assert lrs == pytest.approx([0.1, 0.05, 0.025, 0.025])


def test_extra_scores_are_recorded_by_name():
    tracker = GZV.zvn_tracker
    tracker.add_extra_score_without_graphing(1.5, "train_loss")
    tracker.add_extra_score_without_graphing(0.3, "metrics/mAP50(B)")
    tracker.add_extra_score_without_graphing(1.25, "train_loss")
    assert tracker.member_vars["extra_scores"] == {"train_loss": [1.5, 1.25], "metrics/mAP50(B)": [0.3]}


def epochs_until_restructure(scores):
    net = wrapped_net()
    for epoch, score in enumerate(scores, 1):
        net, restructured, complete = GZV.zvn_tracker.add_validation_score(score, net)
        assert not complete
        if restructured:
            return epoch
    return None


@pytest.mark.parametrize("mode, settings, scores, expected", [
    (None, {"n_epochs_per_phase": 3}, [1] * 6, 3),
    ("DOING_SWITCH_EVERY_TIME", {}, [1] * 6, 1),
    ("DOING_FIXED_SWITCH", {"first_fixed_switch_num": 2, "fixed_switch_num": 5}, [1] * 6, 2),
    ("DOING_HISTORY", {"n_epochs_to_switch": 2}, [1, 2, 3, 3, 2.5, 3], 5),
    ("DOING_HISTORY", {"n_epochs_to_switch": 1}, [1, 2, 3, 4, 5, 6], None),
    ("DOING_NO_SWITCH", {"n_epochs_per_phase": 1}, [1] * 6, None),
])
def test_n_phase_ends_by_the_switch_mode(mode, settings, scores, expected):
    GZV.opts.set_switch_mode(None if mode is None else getattr(GZV, mode))
    for name, value in settings.items():
        getattr(GZV.opts, "set_" + name)(value)
    assert epochs_until_restructure(scores) == expected
    assert GZV.zvn_tracker.member_vars["mode"] == ("n" if expected is None else "p")


def test_fixed_switch_after_the_first_dendrite_and_completion():
    GZV.opts.set_switch_mode(GZV.DOING_FIXED_SWITCH)
    GZV.opts.set_first_fixed_switch_num(1)
    GZV.opts.set_fixed_switch_num(3)
    GZV.opts.set_p_epochs_to_switch(1)
    GZV.opts.set_max_dendrites(2)
    tracker = GZV.zvn_tracker
    net = wrapped_net()
    answers = []
    for _ in range(9):
        net, restructured, complete = tracker.add_validation_score(0.5, net)
        answers.append((tracker.member_vars["mode"], restructured, complete))
    n, p = "n", "p"
    assert answers == [(p, True, False), (n, True, False),                    # first n phase: 1 epoch
                       (n, False, False), (n, False, False), (p, True, False),  # then 3 epochs
                       (n, True, False), (n, False, False), (n, False, False),
                       (n, False, True)]                                        # max_dendrites reached
    assert max(nm.dendrite_module.num_dendrites for nm in UZV.neuron_modules(net)) == 2


@pytest.mark.parametrize("maximizing, scores, expected", [
    (True, [3, 2, 1, 0, -1], 3),       # falling scores: no new best after the first
    (False, [3, 2, 1, 0, -1], None),  # a lower score is a new best every epoch
    (False, [1, 2, 3, 4, 5], 3),
    (True, [1, 2, 3, 4, 5], None),
])
def test_history_switch_follows_the_score_direction(maximizing, scores, expected):
    GZV.opts.set_switch_mode(GZV.DOING_HISTORY)
    GZV.opts.set_n_epochs_to_switch(2)
    torch.manual_seed(0)
    net = UZV.zorvate_model(nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2)),
                            maximizing_score=maximizing)
    for epoch, score in enumerate(scores, 1):
        net, restructured, _ = GZV.zvn_tracker.add_validation_score(score, net)
        if restructured:
            break
    assert (epoch if restructured else None) == expected


@pytest.mark.parametrize("first_mode", ["n", "p"])
def test_wrapping_a_second_model_starts_a_fresh_schedule(first_mode):
    GZV.opts.set_n_epochs_per_phase(2)
    GZV.opts.set_p_epochs_per_phase(2)
    tracker = GZV.zvn_tracker
    tracker.set_scheduler(torch.optim.lr_scheduler.ReduceLROnPlateau)
    first = wrapped_net()
    tracker.setup_optimizer(first, {"lr": 0.1}, {"mode": "max"})
    if first_mode == "p":
        tracker.switch_to_p(first)
    tracker.add_validation_score(0.5, first)
    tracker.add_extra_score_without_graphing(1.0, "train_loss")
    second = wrapped_net()
    assert tracker.member_vars["mode"] == "n" and tracker.member_vars["epochs_in_mode"] == 0
    assert tracker.member_vars["extra_scores"] == {} and tracker.scheduler is None
    modes = []
    for _ in range(5):
        second, _, _ = tracker.add_validation_score(0.5, second)
        modes.append(tracker.member_vars["mode"])
    assert "".join(modes) == "nppnn"  # the mode after each of the five epochs


def p_epoch(net, x, y, optimizer):
    for xb, yb in zip(x.split(4), y.split(4)):
        nn.functional.cross_entropy(net(xb), yb).backward()
        optimizer.step()
        optimizer.zero_grad()


def test_current_scores_are_the_epochs_own_before_it_is_scored():
    GZV.opts.set_global_candidates(2)
    GZV.opts.set_p_epochs_per_phase(5)
    tracker = GZV.zvn_tracker
    net = wrapped_net()
    x, y = torch.randn(16, 3), torch.randint(0, 2, (16,))
    tracker.switch_to_p(net)
    assert set(tracker.get_current_zx_scores().values()) == {0.0}
    optimizer, _ = tracker.setup_optimizer(net, {"lr": 0.05})
    seen = []
    for _ in range(3):
        p_epoch(net, x, y, optimizer)
        asked = tracker.get_current_zx_scores()
        assert tracker.get_current_zx_scores() == asked  # asking changes nothing
        net, restructured, _ = tracker.add_validation_score(0.5, net)
        assert not restructured
        assert tracker.member_vars["zx_scores"] == asked == tracker.get_current_zx_scores()
        seen.append(asked)
    assert all(score > 0 for score in seen[0].values()) and list(seen[0]) == ["0", "2"]
    assert seen[0] != seen[1]
