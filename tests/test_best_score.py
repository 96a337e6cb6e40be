import copy

import pytest
import torch

import reference_formulas as ref
from zorvane import globals_zorvane as GZV
from zorvex import modules_zvx as MZX

COUNTERS = ["best_score", "previous_best_score", "best_pearson_correlation", "indexes_of_best",
            "nodes_best_improved_this_epoch", "nodes_improved_any",
            "best_score_improved_this_epoch"]


def thresholds(p, r):
    GZV.opts.set_zvn_improvement_threshold(p)
    GZV.opts.set_zvn_improvement_threshold_raw(r)


def holder_with(correlation, best=None, previous=None, initialized=1.0, pearson=None):
    h = ref.make_holder()
    h.prev_dendrite_candidate_correlation.copy_(torch.tensor(correlation))
    if best is not None:
        h.best_score.copy_(torch.tensor(best))
    if previous is not None:
        h.previous_best_score.copy_(torch.tensor(previous))
    if pearson is not None:
        h.prev_dendrite_candidate_pearson.copy_(torch.tensor(pearson))
    h.initialized.fill_(initialized)
    return h


MARGINS = [
    # p, r, new, old, accepted
    (0.0, 0.0, 1.0, 1.0, False),
    (0.0, 0.0, 1.0001, 1.0, True),
    (0.1, 0.0, 1.0, 0.95, False),
    (0.1, 0.0, 1.2, 0.95, True),
    (0.0, 0.05, 0.97, 0.9, True),
    (0.0, 0.05, 0.93, 0.9, False),
    (0.1, 0.05, 1.0, 0.85, True),
    (0.1, 0.05, 0.95, 0.86, False),
]


@pytest.mark.parametrize("p,r,new,old,accepted", MARGINS)
def test_margin_table(p, r, new, old, accepted):
    thresholds(p, r)
    new_score = torch.tensor([0.2, new, 0.1])
    old_score = torch.tensor([0.2, old, 0.1])
    got = MZX.dendrite_score_beats_current_best(new_score, old_score)
    assert isinstance(got, torch.Tensor) and got.dtype == torch.bool and got.dim() == 0
    assert bool(got) is accepted
    assert torch.equal(got, ref.dendrite_score_beats_current_best(new_score, old_score))


def test_best_score_checks_match_reference_bitwise():
    thresholds(0.05, 0.001)
    holder = ref.randomize(ref.make_holder(), "prev_dendrite_candidate_pearson")
    twin = copy.deepcopy(holder)
    accepted = []
    for k in range(8):
        corr = torch.randn(5) * (1 + k % 3)
        pearson = torch.rand(5)
        for h in (holder, twin):
            h.prev_dendrite_candidate_correlation.copy_(corr)
            h.prev_dendrite_candidate_pearson.copy_(pearson)
            h.initialized.fill_(0.0 if k == 0 else 2.0)
        before = holder.previous_best_score.clone()
        assert MZX.check_new_best_score(holder) is None
        ref.check_new_best_score(twin)
        accepted.append(not torch.equal(before, holder.previous_best_score))
        for name in COUNTERS:
            assert torch.equal(getattr(holder, name), getattr(twin, name)), (k, name)
    assert True in accepted[1:] and False in accepted


def test_ties_keep_the_stored_best():
    holder = holder_with([0.5, -0.7, 0.2, 0.0, 0.1], best=[0.5, 0.6, 0.2, 0.0, 0.3])
    best, indices = MZX.new_best(holder)
    assert torch.equal(indices, torch.tensor([0, 1, 0, 0, 0]))
    assert torch.equal(best, torch.tensor([0.5, 0.7, 0.2, 0.0, 0.3]))
    assert torch.equal(holder.best_score, torch.tensor([0.5, 0.6, 0.2, 0.0, 0.3]))
    MZX.check_new_best_score(holder)
    assert torch.equal(holder.nodes_improved_any, torch.tensor([0.0, 1.0, 0.0, 0.0, 0.0]))
    assert torch.equal(holder.best_score, best)


def test_uninitialized_holder_always_accepts():
    thresholds(0.5, 1.0)
    holder = holder_with([0.1] * 5, best=[0.5] * 5, previous=[0.5] * 5, initialized=0.0,
                         pearson=[-0.3, 0.2, 0.0, 0.1, 0.9])
    MZX.check_new_best_score(holder)
    assert holder.best_score_improved_this_epoch[0].item() == 1
    assert torch.equal(holder.indexes_of_best, torch.zeros(5))
    assert torch.equal(holder.nodes_best_improved_this_epoch, torch.zeros(5))
    assert torch.equal(holder.nodes_improved_any, torch.zeros(5))
    assert torch.equal(holder.best_pearson_correlation, torch.tensor([0.3, 0.2, 0.0, 0.1, 0.9]))


def test_counters_rise_with_improvements_accepted_or_not():
    thresholds(0.0, 10.0)
    holder = holder_with([0.3, 0.0, 0.0, 0.0, 0.0])
    MZX.check_new_best_score(holder)
    assert torch.equal(holder.nodes_improved_any, torch.tensor([1.0, 0, 0, 0, 0]))
    assert torch.equal(holder.nodes_best_improved_this_epoch, torch.zeros(5))
    assert torch.equal(holder.previous_best_score, torch.zeros(5))
    assert holder.best_score_improved_this_epoch[0].item() == 0

    thresholds(0.0, 0.0)
    holder.prev_dendrite_candidate_correlation.copy_(torch.tensor([-0.5, 0.2, 0.0, 0.0, 0.0]))
    MZX.check_new_best_score(holder)
    assert torch.equal(holder.nodes_improved_any, torch.tensor([2.0, 1, 0, 0, 0]))
    assert torch.equal(holder.nodes_best_improved_this_epoch, torch.tensor([1.0, 1, 0, 0, 0]))
    assert torch.equal(holder.indexes_of_best, torch.tensor([1.0, 1, 0, 0, 0]))
    assert torch.equal(holder.previous_best_score, torch.tensor([0.5, 0.2, 0, 0, 0]))


def test_holder_tensors_are_updated_in_place():
    holder = holder_with([0.3, 0.1, 0.0, 0.2, 0.0], initialized=0.0)
    objects = {name: getattr(holder, name) for name in COUNTERS}
    ptrs = {name: t.data_ptr() for name, t in objects.items()}
    MZX.check_new_best_score(holder)
    for name in COUNTERS:
        assert getattr(holder, name) is objects[name] and objects[name].data_ptr() == ptrs[name]


def test_verbose_line_once_per_flag(monkeypatch, capsys):
    GZV.opts.set_verbose(True)
    thresholds(0.0, 0.0)
    holder = holder_with([0.1, 0.2, 0.3, 0.9, 0.0], best=[0.1, 0.2, 0.3, 0.1, 0.0],
                         previous=[0.1, 0.2, 0.3, 0.1, 0.0], initialized=2.0)
    MZX.check_new_best_score(holder)
    prev, best = torch.tensor(0.1).item(), torch.tensor(0.9).item()
    line = "Score from %.16f to %.16f for layer1 with initialized 2\n" % (prev, best)
    assert capsys.readouterr().out == line
    assert line.startswith("Score from 0.1000000014901161 to 0.8999999761581421 ")

    def not_expected():
        raise AssertionError("get_verbose read with the flag already set")

    monkeypatch.setattr(GZV.opts, "get_verbose", not_expected, raising=False)
    holder.prev_dendrite_candidate_correlation.copy_(torch.tensor([0.1, 0.2, 0.3, 1.5, 0.0]))
    MZX.check_new_best_score(holder)
    assert capsys.readouterr().out == ""
    assert holder.nodes_best_improved_this_epoch[3].item() == 2


def test_best_score_functions_go_through_module_globals(monkeypatch):
    holder = holder_with([0.3, 0.0, 0.0, 0.0, 0.0])
    seen = []
    monkeypatch.setattr(MZX, "new_best",
                        lambda sv: (seen.append("new_best"), (torch.full((5,), 2.0),
                                                              torch.ones(5, dtype=torch.long)))[1])
    monkeypatch.setattr(MZX, "dendrite_score_beats_current_best",
                        lambda new, old: seen.append((new is holder.best_score,
                                                      old is holder.previous_best_score)) or False)
    MZX.check_new_best_score(holder)
    assert seen == ["new_best", (True, True)]
    assert torch.equal(holder.best_score, torch.full((5,), 2.0))
    assert torch.equal(holder.nodes_improved_any, torch.ones(5))
    assert torch.equal(holder.previous_best_score, torch.zeros(5))
    monkeypatch.setattr(MZX, "new_best", lambda sv: (torch.zeros(5),))
    with pytest.raises(ValueError):
        MZX.check_new_best_score(holder)


class FailingOnce:
    """A threshold getter that raises once, then returns its value."""

    def __init__(self, error, value=0.0):
        self.error, self.value, self.calls = error, value, 0

    def __call__(self):
        self.calls += 1
        if self.calls == 1:
            raise self.error
        return self.value


@pytest.mark.parametrize("text", ["CUDA error: the launch timed out and was terminated",
                                  "Watchdog TimeOut", "unspecified LAUNCH failure"])
def test_fallback_on_timeout_or_launch_failure(monkeypatch, capsys, text):
    getter = FailingOnce(RuntimeError(text), 0.1)
    monkeypatch.setattr(GZV.opts, "get_zvn_improvement_threshold", getter, raising=False)
    GZV.opts.set_zvn_improvement_threshold_raw(0.0)
    new_score, old_score = torch.tensor([1.2, 0.0]), torch.tensor([0.95, 0.0])
    assert MZX.dendrite_score_beats_current_best(new_score, old_score) is True
    assert getter.calls == 2
    assert capsys.readouterr().out == (
        "Warning: GPU timeout detected in dendrite_score_beats_current_best, "
        "falling back to CPU-synchronized check\n")
    getter.calls = 0
    assert MZX.dendrite_score_beats_current_best(torch.tensor([1.0]), torch.tensor([0.95])) is False


class TimeoutTensor(torch.Tensor):
    """Its first comparison fails as a stalled accelerator would."""
    failures = 1

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        if getattr(func, "__name__", "") == "gt" and cls.failures > 0:
            cls.failures -= 1
            raise RuntimeError("CUDA error: Timeout waiting for the kernel")
        return super().__torch_function__(func, types, args, kwargs or {})


def test_fallback_for_a_comparison_that_raises(capsys):
    thresholds(0.0, 0.0)
    new_score = torch.tensor([0.5, 0.7]).as_subclass(TimeoutTensor)
    old_score = torch.tensor([0.5, 0.6])
    assert MZX.dendrite_score_beats_current_best(new_score, old_score) is True
    assert TimeoutTensor.failures == 0
    assert capsys.readouterr().out.startswith("Warning: GPU timeout detected")


@pytest.mark.parametrize("error", [RuntimeError("device-side assert triggered"),
                                   ValueError("timeout"), KeyboardInterrupt()])
def test_other_failures_pass_unchanged(monkeypatch, capsys, error):
    getter = FailingOnce(error)
    monkeypatch.setattr(GZV.opts, "get_zvn_improvement_threshold", getter, raising=False)
    with pytest.raises(type(error)) as info:
        MZX.dendrite_score_beats_current_best(torch.ones(2), torch.zeros(2))
    assert info.value is error
    assert getter.calls == 1
    assert capsys.readouterr().out == ""


def test_docstrings_and_argument_counts():
    assert MZX.new_best.__doc__ == (
        "\n    This function checks if the new correlation is better than the previous best\n"
        "    and returns the updated best score and indexes of best scores\n    ")
    assert MZX.dendrite_score_beats_current_best.__doc__ == (
        "\n    Returns if any neurons new score is better than the old score by the required "
        "percentage and raw amount.\n    Tries fast GPU version first, falls back to "
        "CPU-synchronized version on timeout.\n    ")
    assert MZX.check_new_best_score.__doc__ is None
    holder = ref.make_holder()
    assert MZX.check_new_best_score(saved_values=holder) is None
    assert len(MZX.new_best(saved_values=holder)) == 2
    with pytest.raises(TypeError):
        MZX.check_new_best_score()
    with pytest.raises(TypeError):
        MZX.new_best(holder, holder)
    with pytest.raises(TypeError):
        MZX.dendrite_score_beats_current_best(torch.ones(1))
