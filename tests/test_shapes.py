import types

import pytest
import torch

from zorvane import globals_zorvane as GZV
from zorvex import modules_zvx as MZX


def holder(node_index, markers, **extra):
    return types.SimpleNamespace(this_node_index=node_index, this_output_dimensions=markers, **extra)


def filled_buffers(math, view, full):
    return dict(full_mult_cache=torch.tensor([full]), math_tuple_cache=torch.tensor(math),
                view_tuple_cache=torch.tensor(view))


@pytest.mark.parametrize("shape, node, markers, expected", [
    ([4, 16, 8, 8], 1, [-1, 0, -1, -1], ([0, 2, 3], [1, -1, 1, 1], 256)),
    ([5], 0, [0], ([], [-1], 1)),
    ([], 0, [], ([], [], 1)),
    ([2, 5, 3], 2, [-1, 1, 0], ([0], [1, 5, -1], 2)),
    ([2, 5, 3], 2, [-1, -1, 0], ([0, 1], [1, 1, -1], 10)),
    # any marker but 1 reduces; 1.0 keeps
    ([2, 3, 4, 5], 0, [9, 1.0, 2, 0], ([2, 3], [-1, 3, 1, 1], 20)),
    # the marker at the neuron axis is never read, not even past the end
    ([2, 3, 4], 1, [-1, 1, -1], ([0, 2], [1, -1, 1], 8)),
    ([2, 3], 1, [0], ([0], [1, -1], 2)),
    # neuron axis outside the tensor: every axis goes by its marker
    ([2, 3], -1, [1, 0], ([1], [2, 1], 3)),
    ([2, 3], 5, [0, 0], ([0, 1], [1, 1], 6)),
    # extra markers are ignored
    ([2, 3], 1, [0, 0, 1, 1], ([0], [1, -1], 2)),
])
def test_computed_path(shape, node, markers, expected):
    math_tuple, view_tuple, full_mult = MZX.get_tuples_and_mult(torch.zeros(shape), holder(node, markers))
    assert (math_tuple, view_tuple, full_mult) == expected
    assert type(math_tuple) is list and type(view_tuple) is list and type(full_mult) is int
    assert all(type(v) is int for v in math_tuple + view_tuple)


def test_keyword_call_and_missing_argument():
    h = holder(1, [-1, 0])
    assert MZX.get_tuples_and_mult(values=h, val=torch.zeros(2, 3)) == ([0], [1, -1], 2)
    with pytest.raises(TypeError):
        MZX.get_tuples_and_mult(torch.zeros(2, 3))


@pytest.mark.parametrize("h, error", [
    (holder(0, [0, 0]), IndexError),          # markers shorter than the axes
    (types.SimpleNamespace(this_node_index=0), AttributeError),
    (types.SimpleNamespace(this_output_dimensions=[0, 0, 0]), AttributeError),
])
@pytest.mark.parametrize("fixed", [False, True])
def test_failures_propagate_and_store_nothing(h, error, fixed):
    GZV.opts.set_fixed_input_sizes(fixed)
    h.full_mult_cache = torch.tensor([0])
    with pytest.raises(error):
        MZX.get_tuples_and_mult(torch.zeros(2, 3, 4), h)
    assert not hasattr(h, "_tuples_py_cache")


@pytest.mark.parametrize("fixed, buffers", [
    (False, filled_buffers([0, -1], [1, -1], 2)),   # setting off: buffers ignored
    (True, {}),                                     # no full_mult_cache on the holder
    (True, filled_buffers([0, -1], [1, -1], 0)),    # buffers not filled yet
])
def test_computed_path_stores_nothing(fixed, buffers):
    GZV.opts.set_fixed_input_sizes(fixed)
    h = holder(1, [-1, 0], **buffers)
    for shape, expected in [([2, 3], ([0], [1, -1], 2)), ([7, 3], ([0], [1, -1], 7))]:
        assert MZX.get_tuples_and_mult(torch.zeros(shape), h) == expected
        assert not hasattr(h, "_tuples_py_cache")


def test_setting_off_ignores_a_stored_cache():
    h = holder(1, [-1, 0], _tuples_py_cache=("stale",), **filled_buffers([0, -1], [1, -1], 99))
    assert MZX.get_tuples_and_mult(torch.zeros(2, 3), h) == ([0], [1, -1], 2)
    assert h._tuples_py_cache == ("stale",)


def test_cached_path_builds_once_then_returns_the_stored_triple():
    GZV.opts.set_fixed_input_sizes(True)
    h = holder(1, [-1, 0, -1, -1], **filled_buffers([0, 2, 3, -1], [1, -1, 1, 1], 256))
    math_tuple, view_tuple, full_mult = MZX.get_tuples_and_mult(torch.zeros(4, 16, 8, 8), h)
    assert (math_tuple, view_tuple, full_mult) == ([0, 2, 3], [1, -1, 1, 1], 256)
    assert h._tuples_py_cache == (math_tuple, view_tuple, full_mult)
    assert h._tuples_py_cache[0] is math_tuple and h._tuples_py_cache[1] is view_tuple

    # Stale by design: another shape and changed buffers still get the stored triple,
    # the very same object with the very same lists.
    h.full_mult_cache.fill_(5)
    h.math_tuple_cache.fill_(1)
    again = MZX.get_tuples_and_mult(torch.zeros(3), h)
    assert again is h._tuples_py_cache
    assert again[0] is math_tuple and again[1] is view_tuple and again[2] == 256


def test_cached_path_returns_any_stored_value_unchecked():
    GZV.opts.set_fixed_input_sizes(True)
    marker = object()
    h = types.SimpleNamespace(full_mult_cache=None, _tuples_py_cache=marker)
    assert MZX.get_tuples_and_mult("not even a tensor", h) is marker


def test_cached_numbers_follow_the_buffer_dtype():
    GZV.opts.set_fixed_input_sizes(True)
    h = holder(1, [-1, 0], full_mult_cache=torch.tensor([2.0]),
               math_tuple_cache=torch.tensor([0.0, -1.0]), view_tuple_cache=torch.tensor([1.0, -1.0]))
    math_tuple, view_tuple, full_mult = MZX.get_tuples_and_mult(torch.zeros(2, 3), h)
    assert math_tuple == [0.0] and type(math_tuple[0]) is float
    assert view_tuple == [1.0, -1.0] and type(full_mult) is float


def test_base_holder_fills_and_uses_the_cache():
    from zorvane import modules_zorvane as MZV
    GZV.opts.set_fixed_input_sizes(True)
    h = MZV.ZVNValueTracker("conv", [16], 1, [-1, 0, -1, -1])
    err = torch.zeros(4, 16, 8, 8)
    h.fill_shape_caches(err)
    assert not hasattr(h, "_tuples_py_cache")
    assert MZX.get_tuples_and_mult(err, h) == ([0, 2, 3], [1, -1, 1, 1], 256)
    assert MZX.get_tuples_and_mult(torch.zeros(1, 16, 2, 2), h) is h._tuples_py_cache
