"""Stand-in behaviour that the core relies on."""
import textwrap

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from conftest import ROOT, run_python
from zorvane import globals_zorvane as GZV
from zorvane import modules_zorvane as MZV
from zorvane import utils_zorvane as UZV
from zorvane.utils_zorvane import neuron_modules, zorvate_model


@pytest.mark.parametrize("layer, shape, markers", [
    (nn.Linear(4, 3), [3], [-1, 0]),
    (nn.Conv2d(2, 5, 3), [5], [-1, 0, -1, -1]),
])
def test_holder_attributes_follow_the_composed_names(layer, shape, markers):
    GZV.opts.set_global_candidates(2)
    nm = zorvate_model(nn.Sequential(layer.double()))[0]
    holders = nm.dendrite_module.dendrite_values
    assert len(holders) == 2 and holders[0] is not holders[1]
    tensor_names = MZV.get_dendrite_tensor_values()
    assert "best_score" in tensor_names and "parents_average_d_vector" in tensor_names
    for holder in holders:
        for name in tensor_names:
            value = getattr(holder, name)
            assert value.shape == tuple(shape) and value.dtype == torch.float64, name
            assert not value.requires_grad and value.is_contiguous() and not value.any()
        for name in MZV.get_dendrite_single_values():
            assert getattr(holder, name).shape == (1,) and getattr(holder, name).item() == 0
        assert holder.dendrite_outs == [[]] and holder.current_parent_d == [[]]
        assert not hasattr(holder, "device")
        assert holder.dendrite_storage_shape.tolist() == shape
        assert holder.this_output_dimensions == markers and holder.this_node_index == 1
        assert not hasattr(holder, "full_mult_cache")
    assert holders[0].dendrite_outs[0] is not holders[1].dendrite_outs[0]
    assert [tuple(w.shape) for w in nm.dendrite_module.dendrites_to_candidates] == [(0, shape[0])] * 2


def test_variant_names_reach_new_holders():
    code = textwrap.dedent("""
        from torch import nn
        from zorvex import modules_zvx as MZX
        from zorvane.utils_zorvane import zorvate_model
        MZX.register_dendrite_variant_values(tensor_values=["variant_t"], single_values=["variant_s"])
        holder = zorvate_model(nn.Sequential(nn.Linear(2, 3)))[0].dendrite_module.dendrite_values[0]
        print(tuple(holder.variant_t.shape), tuple(holder.variant_s.shape))
    """)
    result = run_python(code, env={"PYTHONPATH": "%s:%s/base" % (ROOT, ROOT)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[-2] == "(3,) (1,)"


def test_shape_caches_filled_from_the_first_error_under_fixed_input_sizes():
    GZV.opts.set_fixed_input_sizes(True)
    GZV.opts.set_global_candidates(2)
    model = zorvate_model(nn.Sequential(nn.Conv2d(2, 3, 3, padding=1), nn.Flatten(), nn.Linear(48, 2)))
    holders = model[0].dendrite_module.dendrite_values
    assert holders[0].full_mult_cache.item() == 0
    GZV.zvn_tracker.switch_to_p(model)
    try:
        x = torch.randn(5, 2, 4, 4, requires_grad=True)
        F.cross_entropy(model(x), torch.tensor([0, 1, 0, 1, 1])).backward()
    finally:
        GZV.zvn_tracker.reset()
    for holder in holders:
        assert holder.full_mult_cache.item() == 5 * 4 * 4
        assert holder.math_tuple_cache.tolist() == [0, 2, 3, -1]
        assert holder.view_tuple_cache.tolist() == [1, -1, 1, 1]
    assert holders[0]._tuples_py_cache == ([0, 2, 3], [1, -1, 1, 1], 80)
    linear = model[2].dendrite_module.dendrite_values[0]
    assert linear.full_mult_cache.item() == 5 and linear.math_tuple_cache.tolist() == [0, -1]



@pytest.mark.parametrize("layer, view", [(nn.Linear(4, 3), [1, -1]), (nn.Conv2d(2, 3, 3), [1, -1, 1, 1])])
def test_installed_dendrites_take_the_stacked_layout(layer, view):
    nm = zorvate_model(nn.Sequential(layer))[0]
    dm = nm.dendrite_module
    assert nm.processor is None and dm.processors == []
    assert torch.equal(nm.this_node_index, torch.tensor(1))
    assert len(dm.layers) == 0 and len(dm.dendrites_to_dendrites) == 0
    assert [tuple(w.shape) for w in nm.dendrites_to_top] == [(0, 3)]
    assert dm.num_cycles.tolist() == [0]
    tops = []
    for k in range(3):
        old_top = nm.dendrites_to_top[0]
        out_weight = torch.randn(3)
        tops.append(out_weight)
        nm.install_dendrite(MZV._fresh_copy(layer), torch.randn(k, 3), out_weight)
        assert len(nm.dendrites_to_top) == 1 and nm.dendrites_to_top[0] is not old_top
        assert torch.equal(nm.dendrites_to_top[0][:k], old_top)
    assert torch.equal(nm.dendrites_to_top[0], torch.stack(tops))
    assert [tuple(w.shape) for w in dm.dendrites_to_dendrites] == [(1, 1, 1), (0, 3), (1, 3), (2, 3)]
    assert not dm.dendrites_to_dendrites[0].any() and dm.num_dendrites == 3
    assert dm.num_cycles.tolist() == [3]
    assert all(p.parameter_type == "dendrite" for p in dm.dendrites_to_dendrites.parameters())
    assert all(p.parameter_type == "dendrite" for p in dm.layers.parameters())
    assert nm.dendrites_to_top[0].parameter_type == "neuron"
    assert all(getattr(p, "wrapped", False) for p in nm.parameters())

    # The forward follows the layout: dendrite k's activated output, fed by the earlier
    # ones through row k + 1 of dendrites_to_dendrites, enters through row k of the top.
    x = torch.randn(2, *((4,) if view == [1, -1] else (2, 5, 5)))
    with torch.no_grad():
        outs = []
        for k in range(3):
            value = dm.layers[k](x)
            for d in range(k):
                value = value + dm.dendrites_to_dendrites[k + 1][d].view(view) * outs[d]
            outs.append(torch.tanh(value))
        expected = layer(x) + sum(nm.dendrites_to_top[0][k].view(view) * outs[k] for k in range(3))
        torch.testing.assert_close(nm(x), expected)


@pytest.mark.parametrize("layer, x, dims, shape, hint", [
    (nn.Linear(4, 3), torch.randn(2, 5, 4), None, (2, 5, 3), "[-1, -1, 0]"),
    (nn.Conv1d(4, 3, 1), torch.randn(2, 4, 7), None, (2, 3, 7), "[-1, 0, -1]"),
    (nn.Conv2d(2, 3, 1), torch.randn(2, 2, 4, 5), [-1, -1, -1, 0], (2, 3, 4, 5), "[-1, 0, -1, -1]"),
    (nn.Linear(4, 3), torch.randn(4), None, (3,), None),
])
def test_an_output_the_markers_do_not_fit_fails_at_the_first_forward(layer, x, dims, shape, hint):
    GZV.opts.set_module_names_to_zorvate([type(layer).__name__])
    GZV.opts.set_output_dimensions(dims)
    model = zorvate_model(nn.Sequential(nn.Identity(), layer))
    with pytest.raises(ValueError) as info:
        model(x)
    text = str(info.value)
    for piece in ["layer '1'", "shape %s" % (shape,), "output_dimensions", "set_output_dimensions"]:
        assert piece in text
    assert ("(here %s)" % hint in text) if hint else "(here" not in text


@pytest.mark.parametrize("layer, x, dims", [
    (nn.Linear(4, 3), torch.randn(2, 5, 4), [-1, -1, 0]),
    (nn.Conv1d(4, 3, 1), torch.randn(2, 4, 7), [-1, 0, -1]),
    (nn.Linear(4, 3), torch.randn(2, 4), None),
])
def test_fitting_markers_let_the_layer_run(layer, x, dims):
    GZV.opts.set_module_names_to_zorvate([type(layer).__name__])
    GZV.opts.set_output_dimensions(dims)
    model = zorvate_model(nn.Sequential(layer))
    with torch.no_grad():
        torch.testing.assert_close(model(x), model[0].main_module(x))


def test_string_to_tensor_gives_the_character_codes():
    from zorvane.utils_zorvane import string_to_tensor
    assert string_to_tensor("Az 1").tolist() == [65, 122, 32, 49]


# conversion and configuration that the detection integration relies on

def test_appenders_extend_a_copy():
    mine = ["BatchNorm2d"]
    GZV.opts.set_module_names_to_track(mine)
    items = ["Dropout"]
    GZV.opts.append_module_names_to_track(items)
    items.append("changed")
    assert GZV.opts.get_module_names_to_track() == ["BatchNorm2d", "Dropout"] and mine == ["BatchNorm2d"]


def test_zorvex_reports_availability_until_set():
    assert GZV.opts.get_zorvex() is True
    GZV.opts.set_zorvex(False)
    assert GZV.opts.get_zorvex() is False
    GZV.opts.reset()
    assert GZV.opts.get_zorvex() is True


def test_zorvate_model_by_type_and_by_id():
    def net():
        return nn.Sequential(nn.Conv2d(1, 2, 1), nn.BatchNorm2d(2), nn.Sequential(nn.Conv2d(2, 2, 1), nn.Linear(2, 2)))

    GZV.opts.set_module_names_to_zorvate(["Sequential", "Conv2d", "BatchNorm2d"])
    GZV.opts.set_module_names_to_track(["BatchNorm2d"])
    GZV.opts.set_module_ids_to_track([".0"])
    model = UZV.zorvate_model(net(), save_name="s", maximizing_score=True)
    assert [nm.name for nm in UZV.neuron_modules(model)] == ["2"]
    assert GZV.zvn_tracker.member_vars["save_name"] == "s"
    # Ids, once given, choose alone.
    GZV.opts.set_module_ids_to_zorvate([".2.1", ".0"])
    model = UZV.zorvate_model(net())
    assert [nm.name for nm in UZV.neuron_modules(model)] == ["2.1"]


def test_load_system_restores_installed_dendrites(tmp_path):
    GZV.opts.set_global_candidates(2)
    model = UZV.zorvate_model(nn.Sequential(nn.Linear(3, 4), nn.Linear(4, 2)))
    dm = model[0].dendrite_module
    dm.install_best_candidate(model[0])
    UZV.save_system(model, str(tmp_path), "best")
    fresh = UZV.zorvate_model(nn.Sequential(nn.Linear(3, 4), nn.Linear(4, 2)))
    assert UZV.load_system(fresh, str(tmp_path), "best", switch_call=True) is fresh
    assert fresh[0].dendrite_module.num_dendrites == 1 and fresh[1].dendrite_module.num_dendrites == 0
    x = torch.randn(5, 3)
    torch.testing.assert_close(fresh(x), model(x))
    final = UZV.prepare_final_model(fresh)
    assert final is not fresh and len(final[0].dendrite_module.candidate_module) == 0
    torch.testing.assert_close(final(x), model(x))
