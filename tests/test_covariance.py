import copy
import itertools

import pytest
import torch

import reference_formulas as ref
from zorvane import globals_zorvane as GZV
from zorvex import modules_zvx as MZX

SETTINGS = list(itertools.product([True, False], [False, True], [False, True]))


def settings_id(s):
    return "%s-%s-%s" % ("mean" if s[0] else "sum", "running" if s[1] else "batch",
                         "normalized" if s[2] else "plain")


def apply_settings(by_mean, running, normalized):
    GZV.opts.set_correlations_by_mean(by_mean)
    GZV.opts.set_running_average_zx(running)
    GZV.opts.set_normalized_covariance(normalized)


def batch(layout):
    shape = ref.LAYOUTS[layout][0]
    return torch.randn(shape), torch.randn(shape) * 0.1


@pytest.mark.parametrize("layout", ["linear", "conv"])
@pytest.mark.parametrize("settings", SETTINGS, ids=settings_id)
def test_matches_reference(layout, settings):
    apply_settings(*settings)
    holder = ref.randomize(ref.make_holder(layout), "parents_average_d_vector",
                           "prev_dendrite_candidate_average")
    twin = copy.deepcopy(holder)
    outs, err = batch(layout)
    math_tuple, view_tuple, _ = ref.tuples_and_mult(err, holder)

    got = MZX.get_current_covariance(outs, err, math_tuple, view_tuple, values=holder)
    want = ref.get_current_covariance(outs, err, math_tuple, view_tuple, values=twin)

    assert ref.close(got, want)
    assert ref.close(holder.current_batch_pearson, twin.current_batch_pearson)
    assert got.shape == torch.Size(ref.LAYOUTS[layout][3])
    if not settings[1]:
        assert ref.close(MZX.get_current_covariance(outs, err, math_tuple, view_tuple),
                         ref.get_current_covariance(outs, err, math_tuple, view_tuple))


@pytest.mark.parametrize("by_mean", [True, False])
@pytest.mark.parametrize("layout", ["transposed", "strided", "trailing view", "scalar"])
def test_other_layouts_match_reference(layout, by_mean):
    GZV.opts.set_correlations_by_mean(by_mean)
    holder = ref.make_holder()
    twin = copy.deepcopy(holder)
    math_tuple, view_tuple = [0], [1, -1]
    if layout == "transposed":
        outs, err = torch.randn(5, 6).t(), torch.randn(5, 6).t()
    elif layout == "strided":
        outs, err = torch.randn(6, 10)[:, ::2], torch.randn(12, 5)[::2]
    elif layout == "trailing view":
        outs, err = torch.randn(6, 5), torch.randn(6, 5)
        view_tuple = [-1]
    else:
        outs, err = torch.randn(6, 5), torch.randn(6, 5)
        math_tuple, view_tuple = [], [1, 1]
    got = MZX.get_current_covariance(outs, err, math_tuple, view_tuple, values=holder)
    want = ref.get_current_covariance(outs, err, math_tuple, view_tuple, values=twin)
    assert ref.close(got, want)
    assert ref.close(holder.current_batch_pearson, twin.current_batch_pearson)


def test_result_is_detached_private_and_inputs_untouched():
    GZV.opts.set_running_average_zx(True)
    holder = ref.randomize(ref.make_holder(), "parents_average_d_vector",
                           "prev_dendrite_candidate_average")
    centres = [holder.parents_average_d_vector.clone(), holder.prev_dendrite_candidate_average.clone()]
    outs = torch.randn(6, 5, requires_grad=True)
    err = torch.randn(6, 5)
    before = (outs.detach().clone(), err.clone())

    cov = MZX.get_current_covariance(outs, err, [0], [1, -1], values=holder)

    assert not cov.requires_grad and cov.grad_fn is None
    assert not holder.current_batch_pearson.requires_grad
    assert torch.equal(outs.detach(), before[0]) and torch.equal(err, before[1])
    assert torch.equal(holder.parents_average_d_vector, centres[0])
    assert torch.equal(holder.prev_dendrite_candidate_average, centres[1])
    storages = {holder.parents_average_d_vector.data_ptr(),
                holder.prev_dendrite_candidate_average.data_ptr(), outs.data_ptr(), err.data_ptr()}
    assert cov.data_ptr() not in storages
    assert holder.current_batch_pearson.data_ptr() not in storages | {cov.data_ptr()}


def test_pearson_stays_on_batch_means_under_running_centres():
    holder = ref.randomize(ref.make_holder(), "parents_average_d_vector",
                           "prev_dendrite_candidate_average")
    outs, err = batch("linear")
    MZX.get_current_covariance(outs, err, [0], [1, -1], values=holder)
    batch_pearson = holder.current_batch_pearson
    GZV.opts.set_running_average_zx(True)
    running_cov = MZX.get_current_covariance(outs, err, [0], [1, -1], values=holder)
    assert holder.current_batch_pearson is not batch_pearson
    assert torch.equal(holder.current_batch_pearson, batch_pearson)
    assert batch_pearson.abs().max() <= 1.0
    GZV.opts.set_running_average_zx(False)
    assert not torch.equal(running_cov, MZX.get_current_covariance(outs, err, [0], [1, -1]))


def test_constant_output_gives_zero_covariance_and_pearson():
    holder = ref.make_holder()
    outs = torch.full((6, 5), 0.7)
    err = torch.randn(6, 5)
    cov = MZX.get_current_covariance(outs, err, [0], [1, -1], values=holder)
    assert torch.equal(cov, torch.zeros(5))
    assert torch.equal(holder.current_batch_pearson, torch.zeros(5))


def test_sum_is_mean_times_count():
    outs, err = batch("linear")
    mean_cov = MZX.get_current_covariance(outs, err, [0], [1, -1])
    GZV.opts.set_correlations_by_mean(False)
    sum_cov = MZX.get_current_covariance(outs, err, [0], [1, -1])
    torch.testing.assert_close(sum_cov / 6, mean_cov)


def test_without_holder_writes_nothing_and_needs_batch_centres():
    outs, err = batch("linear")
    MZX.get_current_covariance(outs, err, [0], [1, -1], None)
    GZV.opts.set_running_average_zx(True)
    with pytest.raises(AttributeError):
        MZX.get_current_covariance(outs, err, [0], [1, -1])


@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
def test_nan_or_inf_covariance_reports_and_raises(bad, capsys):
    holder = ref.make_holder(name="conv7")
    outs, err = batch("linear")
    outs[2, 3] = bad
    with pytest.raises(RuntimeError, match="^Covariance contains NaN values.$"):
        MZX.get_current_covariance(outs, err, [0], [1, -1], values=holder)
    assert capsys.readouterr().out == (
        "Covariance contains NaN values.\nFor layer: conv7\n"
        "Try not adding dendrites here with GZV.opts.append_module_ids_to_track(['conv7'])\n")
    with pytest.raises(RuntimeError, match="^Covariance contains NaN values.$"):
        MZX.get_current_covariance(outs, err, [0], [1, -1])
    assert capsys.readouterr().out == "Covariance contains NaN values.\n"


def test_covariance_loss_matches_reference_and_its_gradient():
    cov = torch.tensor([0.5, -2.0, 0.0, 3.0, -0.1])
    err = torch.randn(6, 5)
    centre = err.mean([0])
    out = torch.randn(6, 5, requires_grad=True)
    twin = out.detach().clone().requires_grad_(True)

    loss = MZX.covariance_loss(cov.view(1, -1), err, centre.view(1, -1), out)
    want = ref.covariance_loss(cov.view(1, -1), err, centre.view(1, -1), twin)
    assert torch.equal(loss, want)
    loss.sum().backward()
    want.sum().backward()
    assert torch.equal(out.grad, twin.grad)
    assert torch.equal(out.grad, -cov.sign() * (err - centre))
    assert torch.equal(out.grad[:, 2], torch.zeros(6))


def test_keyword_call_and_argument_counts():
    outs, err = batch("linear")
    by_kw = MZX.get_current_covariance(dendrite_outs=outs, new_neuron_error=err, math_tuple=[0],
                                       view_tuple=[1, -1], values=None)
    assert torch.equal(by_kw, MZX.get_current_covariance(outs, err, [0], [1, -1]))
    loss = MZX.covariance_loss(current_cov=by_kw, error=err, average_error=err.mean(0), output=outs)
    assert loss.shape == outs.shape
    with pytest.raises(TypeError):
        MZX.get_current_covariance(outs, err, [0])
    with pytest.raises(TypeError):
        MZX.get_current_covariance(outs, err, [0], [1, -1], None, None)
    with pytest.raises(TypeError):
        MZX.covariance_loss(by_kw, err, err)
