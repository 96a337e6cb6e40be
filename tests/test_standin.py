"""Stand-in behaviour that the core relies on."""
import textwrap

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from conftest import ROOT, run_python
from zorvane import globals_zorvane as GZV
from zorvane import modules_zorvane as MZV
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

