import copy

import pytest
import torch

import reference_formulas as ref
from zorvane import globals_zorvane as GZV
from zorvex import modules_zvx as MZX

STATS = ["normal_pass_average_d", "parents_average_d_vector", "prev_dendrite_candidate_average",
         "prev_dendrite_candidate_correlation", "prev_dendrite_candidate_pearson", "best_score",
         "previous_best_score", "best_pearson_correlation", "running_scalar", "initialized"]


def one_batch(holder, layout="linear"):
    shape = ref.LAYOUTS[layout][0]
    dtype = holder.initialized.dtype
    return torch.randn(shape, dtype=dtype), torch.randn(shape, dtype=dtype) * 0.1


def step(module, holder, outs, err):
    """The statistics part of one pair, as the training step runs it."""
    math_tuple, view_tuple, full_mult = ref.tuples_and_mult(err, holder)
    loss = torch.zeros_like(err)
    with torch.no_grad():
        cov = module.get_current_covariance(outs, err, math_tuple, view_tuple, values=holder)
        module.update_running_averages(err, outs, loss, holder, math_tuple, full_mult, cov)
    return cov


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("live", [False, True])
@pytest.mark.parametrize("layout", ["linear", "conv"])
def test_sequence_matches_reference(layout, live, dtype):
    GZV.opts.set_initial_correlation_batches(3)
    GZV.opts.set_learn_dendrites_live(live)
    holder = ref.randomize(ref.make_holder(layout, dtype=dtype), "best_score", "previous_best_score",
                           "best_pearson_correlation", "parents_average_d_vector")
    twin = copy.deepcopy(holder)
    for _ in range(6):
        outs, err = one_batch(holder, layout)
        step(MZX, holder, outs, err)
        step(ref, twin, outs, err)
        for name in STATS:
            assert ref.close(getattr(holder, name), getattr(twin, name)), name
    assert holder.initialized.item() == 3


def test_warm_up_means_exactly_then_blends():
    GZV.opts.set_initial_correlation_batches(3)
    holder = ref.randomize(ref.make_holder(), "prev_dendrite_candidate_average",
                           "prev_dendrite_candidate_correlation", "prev_dendrite_candidate_pearson")
    ptrs = {name: getattr(holder, name).data_ptr() for name in STATS}
    means, covs, pearsons = [], [], []
    for k in range(3):
        outs, err = one_batch(holder)
        covs.append(step(MZX, holder, outs, err))
        means.append(outs.mean([0]))
        pearsons.append(holder.current_batch_pearson)
        assert holder.initialized.item() == k + 1
        assert torch.equal(holder.best_score, torch.zeros(5))
        assert holder.running_scalar.item() == 1.0
    torch.testing.assert_close(holder.prev_dendrite_candidate_average, torch.stack(means).mean(0))
    torch.testing.assert_close(holder.prev_dendrite_candidate_correlation, torch.stack(covs).mean(0))
    torch.testing.assert_close(holder.prev_dendrite_candidate_pearson, torch.stack(pearsons).mean(0))
    assert all(getattr(holder, name).data_ptr() == ptrs[name] for name in STATS)

    before = holder.prev_dendrite_candidate_correlation.clone()
    holder.best_score.fill_(0.5)
    outs, err = one_batch(holder)
    cov = step(MZX, holder, outs, err)
    assert holder.initialized.item() == 3
    assert torch.equal(holder.prev_dendrite_candidate_correlation, 0.99 * before + cov * (1 - 0.99))
    assert torch.equal(holder.best_score, torch.full((5,), 0.5))


def test_steady_phase_replaces_storage_of_two_statistics_only():
    GZV.opts.set_initial_correlation_batches(0)
    holder = ref.randomize(ref.make_holder(), "prev_dendrite_candidate_correlation",
                           "prev_dendrite_candidate_pearson", "prev_dendrite_candidate_average")
    objects = {name: getattr(holder, name) for name in STATS}
    ptrs = {name: t.data_ptr() for name, t in objects.items()}
    old_view = holder.prev_dendrite_candidate_correlation.view(5)
    old_numbers = old_view.clone()

    step(MZX, holder, *one_batch(holder))

    assert all(getattr(holder, name) is objects[name] for name in STATS)
    replaced = {"prev_dendrite_candidate_correlation", "prev_dendrite_candidate_pearson"}
    for name in STATS:
        assert (getattr(holder, name).data_ptr() != ptrs[name]) == (name in replaced), name
    assert torch.equal(old_view, old_numbers)
    assert not torch.equal(holder.prev_dendrite_candidate_correlation, old_numbers)


def test_no_warm_up_leaves_counter_and_best_scores():
    GZV.opts.set_initial_correlation_batches(0)
    holder = ref.randomize(ref.make_holder(), "best_score", "previous_best_score")
    best = holder.best_score.clone(), holder.previous_best_score.clone()
    for _ in range(3):
        step(MZX, holder, *one_batch(holder))
    assert holder.initialized.item() == 0
    assert torch.equal(holder.best_score, best[0]) and torch.equal(holder.previous_best_score, best[1])
    assert holder.running_scalar.item() == 0.0


def test_raising_the_warm_up_count_resumes_the_warm_up():
    GZV.opts.set_initial_correlation_batches(1)
    holder = ref.make_holder()
    step(MZX, holder, *one_batch(holder))
    step(MZX, holder, *one_batch(holder))
    assert holder.initialized.item() == 1
    GZV.opts.set_initial_correlation_batches(2)
    holder.best_score.fill_(1.0)
    step(MZX, holder, *one_batch(holder))
    assert holder.initialized.item() == 2
    assert torch.equal(holder.best_score, torch.zeros(5))


def test_warm_up_writes_real_zeros_over_nan_and_inf():
    holder = ref.make_holder()
    holder.best_score[0] = float("nan")
    holder.previous_best_score[1] = float("inf")
    holder.best_pearson_correlation[2] = float("-inf")
    step(MZX, holder, *one_batch(holder))
    for name in ["best_score", "previous_best_score", "best_pearson_correlation"]:
        assert torch.equal(getattr(holder, name), torch.zeros(5)), name


def test_error_average_blends_from_the_first_batch():
    holder = ref.make_holder("conv")
    outs, err = one_batch(holder, "conv")
    step(MZX, holder, outs, err)
    first = (err.sum([0, 2, 3]) * 0.01 / 30).view(4)
    assert torch.equal(holder.normal_pass_average_d, first)
    outs2, err2 = one_batch(holder, "conv")
    step(MZX, holder, outs2, err2)
    assert torch.equal(holder.normal_pass_average_d,
                       first * 0.99 + (err2.sum([0, 2, 3]) * 0.01 / 30).view(4))


@pytest.mark.parametrize("live", [False, True])
def test_live_learning_copies_the_error_average(live):
    GZV.opts.set_learn_dendrites_live(live)
    holder = ref.randomize(ref.make_holder(), "parents_average_d_vector")
    holder.parents_average_d_vector.requires_grad_(True)
    centre = holder.parents_average_d_vector
    ptr, before = centre.data_ptr(), centre.detach().clone()
    step(MZX, holder, *one_batch(holder))
    assert holder.parents_average_d_vector is centre and centre.data_ptr() == ptr
    if live:
        assert torch.equal(centre, holder.normal_pass_average_d)
        assert centre.requires_grad is False
    else:
        assert torch.equal(centre.detach(), before) and centre.requires_grad


def test_dpp_verbose_lines(capsys):
    GZV.opts.set_dpp_verbose(True)
    holder = ref.make_holder()
    step(MZX, holder, *one_batch(holder))
    assert capsys.readouterr().out == "no error with\ntorch.Size([6, 5])\n1\n[0]\n6\n"


def test_failed_error_average_reports_and_exits_with_status_1(capsys):
    holder = ref.make_holder()
    before = holder.normal_pass_average_d.clone()
    err = torch.randn(6, 4)
    with pytest.raises(SystemExit) as info:
        MZX.update_running_averages(err, err, err, holder, [0], 6, torch.zeros(4))
    assert info.value.code == 1
    assert capsys.readouterr().out == (
        "shape '[5]' is invalid for input of size 4\nError with type shape in layer1\n"
        "torch.Size([6, 4])\n1\n[0]\n6\n")
    assert torch.equal(holder.normal_pass_average_d, before)


def test_only_ordinary_exceptions_are_caught(monkeypatch, capsys):
    holder = ref.make_holder()
    outs, err = one_batch(holder)

    def interrupt():
        raise KeyboardInterrupt

    monkeypatch.setattr(GZV.opts, "get_dpp_verbose", interrupt, raising=False)
    with pytest.raises(KeyboardInterrupt):
        MZX.update_running_averages(err, outs, err, holder, [0], 6, torch.zeros(5))
    assert capsys.readouterr().out == ""

    def fail():
        raise ValueError("broken getter")

    monkeypatch.setattr(GZV.opts, "get_dpp_verbose", fail, raising=False)
    with pytest.raises(SystemExit):
        MZX.update_running_averages(err, outs, err, holder, [0], 6, torch.zeros(5))
    assert capsys.readouterr().out.startswith("broken getter\nError with type shape in layer1\n")


def test_averaging_goes_through_the_module_globals(monkeypatch):
    calls = []
    monkeypatch.setattr(MZX, "update_saved_values_averages_initial",
                        lambda *args: calls.append(("initial",) + args))
    monkeypatch.setattr(MZX, "update_saved_values_averages",
                        lambda *args: calls.append(("steady",) + args))
    GZV.opts.set_initial_correlation_batches(1)
    holder = ref.make_holder()
    err, outs, loss, cov = torch.randn(6, 5), torch.randn(6, 5), torch.randn(6, 5), torch.randn(5)
    math_tuple = [0]
    MZX.update_running_averages(err, outs, loss, holder, math_tuple, 6, cov)
    holder.initialized.fill_(1)
    MZX.update_running_averages(new_neuron_error=err, dendrite_outs=outs, loss=loss, values=holder,
                                math_tuple=math_tuple, full_mult=6, covariance=cov)
    assert [c[0] for c in calls] == ["initial", "steady"]
    for call in calls:
        assert all(a is b for a, b in zip(call[1:], (holder, outs, cov, loss, err, math_tuple)))


@pytest.mark.parametrize("strided", [False, True])
def test_averaging_functions_called_directly_match_reference(strided):
    holder = ref.randomize(ref.make_holder(), "prev_dendrite_candidate_average",
                           "prev_dendrite_candidate_correlation", "prev_dendrite_candidate_pearson")
    holder.current_batch_pearson = torch.randn(5)
    holder.initialized.fill_(2)
    twin = copy.deepcopy(holder)
    outs = torch.randn(12, 10)[::2, ::2] if strided else torch.randn(6, 5)
    cov = torch.randn(5)
    for name in ["update_saved_values_averages_initial", "update_saved_values_averages"]:
        getattr(MZX, name)(holder, outs, cov, None, None, [0])
        getattr(ref, name)(twin, outs, cov, None, None, [0])
        for stat in STATS:
            assert torch.equal(getattr(holder, stat), getattr(twin, stat)), (name, stat)


def test_print_correlation_values(capsys):
    holder = ref.make_holder()
    t = torch.tensor([1.0, float("inf")])
    assert MZX.print_correlation_values(holder, t, t, t, t) is None
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Correlation Values:"
    assert [line.split(" ")[0] for line in lines[1:]] == ["Last", "New", "Current", "Loss:",
                                                           "Initialized:"]
    assert lines[4] == "Loss: %s" % t
    nan = torch.tensor([float("nan")])
    with pytest.raises(RuntimeError, match="got a nan in correlation function"):
        MZX.print_correlation_values(holder, t, t, t, nan)
    assert capsys.readouterr().out.splitlines()[-1] == "got a nan in correlation function"


def test_argument_counts():
    holder = ref.make_holder()
    t = torch.zeros(6, 5)
    with pytest.raises(TypeError):
        MZX.update_running_averages(t, t, t, holder, [0], 6)
    with pytest.raises(TypeError):
        MZX.update_saved_values_averages(holder, t, t, t, t)
    with pytest.raises(TypeError):
        MZX.print_correlation_values(holder, t, t, t)
