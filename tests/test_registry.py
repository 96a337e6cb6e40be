"""Import-time set-up of the core and its statistics name registry."""
import pytest

from zorvane import modules_zorvane as MZV
from zorvex import modules_zvx as MZX

from conftest import run_python

TENSOR_NAMES = [
    "prev_dendrite_candidate_correlation", "covariance_for_parallel", "best_score",
    "previous_best_score", "prev_dendrite_candidate_average", "main_grad_average_for_scaling",
    "candidate_grad_average_for_scaling", "indexes_of_best", "nodes_best_improved_this_epoch",
    "nodes_improved_any", "parents_average_d_vector", "normal_pass_average_d",
    "epoch_start_best_score", "prev_dendrite_candidate_pearson", "best_pearson_correlation",
]
SINGLE_NAMES = ["breaking", "locked", "best_score_improved_this_epoch", "running_scalar"]
CACHES = ["_cached_dendrite_tensor_values", "_cached_dendrite_tensor_zx_state",
          "_cached_dendrite_single_values", "_cached_dendrite_single_zx_state"]

UPDATES = [
    (MZX.update_dendrite_tensor_values, "DENDRITE_TENSOR_VALUES", TENSOR_NAMES),
    (MZX.update_dendrite_single_values, "DENDRITE_SINGLE_VALUES", SINGLE_NAMES),
    (MZX.update_value_tracker_arrays, "VALUE_TRACKER_ARRAYS", ["current_parent_d"]),
]


@pytest.mark.parametrize("fn,param,names", UPDATES)
def test_update_functions_append_their_names_to_a_new_list(fn, param, names):
    assert fn([]) == names
    base = ["x", "y"]
    first, second = fn(base), fn(**{param: base})
    assert first == second == ["x", "y"] + names
    assert first is not base and first is not second
    assert base == ["x", "y"]


@pytest.mark.parametrize("fn,param,names", UPDATES)
def test_update_functions_refuse_a_tuple(fn, param, names):
    base = ("x",)
    with pytest.raises(TypeError):
        fn(base)
    assert base == ("x",)


@pytest.fixture
def registry():
    """Restores the variant lists in place and the base package's caches."""
    tensors, singles = list(MZX._variant_tensor_values), list(MZX._variant_single_values)
    caches = {name: getattr(MZV, name) for name in CACHES}
    MZV.get_dendrite_tensor_values()
    MZV.get_dendrite_single_values()
    yield
    MZX._variant_tensor_values[:] = tensors
    MZX._variant_single_values[:] = singles
    for name, value in caches.items():
        setattr(MZV, name, value)


def cache_state():
    return {name: getattr(MZV, name) is None for name in CACHES}


@pytest.mark.parametrize("kwargs", [{}, {"tensor_values": [], "single_values": [],
                                         "reinit_skip_values": []},
                                    {"tensor_values": None, "single_values": None}])
def test_registering_nothing_changes_nothing(registry, kwargs):
    skip = MZX.NON_LIVE_SKIP_VALUES
    before = cache_state()
    assert MZX.register_dendrite_variant_values(**kwargs) is None
    assert cache_state() == before and not any(before.values())
    assert MZX.NON_LIVE_SKIP_VALUES is skip
    assert MZX._variant_tensor_values == [] and MZX._variant_single_values == []


@pytest.mark.parametrize("kind,cleared", [
    ("tensor_values", CACHES[:2]),
    ("single_values", CACHES[2:]),
])
def test_registration_clears_only_its_own_caches(registry, kind, cleared):
    variant = MZX._variant_tensor_values if kind == "tensor_values" else MZX._variant_single_values
    MZX.register_dendrite_variant_values(**{kind: ["extra_a", "extra_a"]})
    assert cache_state() == {name: name in cleared for name in CACHES}
    # Not de-duplicated, extended in place.
    assert variant == ["extra_a", "extra_a"]
    assert variant is (MZX._variant_tensor_values if kind == "tensor_values"
                       else MZX._variant_single_values)


def test_registered_names_follow_base_and_core_names(registry):
    MZX.register_dendrite_variant_values(tensor_values=["variant_t"], single_values=["variant_s"])
    assert MZV.get_dendrite_tensor_values() == (
        MZX.update_dendrite_tensor_values(list(MZV.DENDRITE_TENSOR_VALUES)) + ["variant_t"])
    assert MZV.get_dendrite_single_values() == (
        MZX.update_dendrite_single_values(MZV.get_DENDRITE_SINGLE_VALUES()) + ["variant_s"])


def test_reinit_skip_values_rebind_the_list(registry):
    old = MZX.NON_LIVE_SKIP_VALUES
    snapshot = list(old)
    MZX.register_dendrite_variant_values(reinit_skip_values=["keep_me"])
    assert MZX.NON_LIVE_SKIP_VALUES == snapshot + ["keep_me"]
    assert MZX.NON_LIVE_SKIP_VALUES is not old and old == snapshot


def test_failures_leave_earlier_steps_done(registry):
    with pytest.raises(TypeError):
        MZX.register_dendrite_variant_values(tensor_values=5)
    assert cache_state() == {name: False for name in CACHES}
    skip = MZX.NON_LIVE_SKIP_VALUES
    with pytest.raises(TypeError):
        MZX.register_dendrite_variant_values(tensor_values=["t"], reinit_skip_values=("r",))
    assert MZX._variant_tensor_values == ["t"]
    assert MZV._cached_dendrite_tensor_values is None
    assert MZX.NON_LIVE_SKIP_VALUES is skip


def test_register_docstring():
    lines = [line.strip() for line in MZX.register_dendrite_variant_values.__doc__.splitlines()]
    assert lines[0] == "" and lines[1] == "Register additional tensor/single value names needed by a dendrite variant."
    assert "Call this once inside ``initialize_variant_dendrite`` before ``zorvate_model``." in lines
    assert "The values are appended after both the base list and any ZVX additions." in lines
    at = lines.index("Parameters")
    assert lines[at + 1] == "----------"
    assert lines[at + 2:] == [
        "tensor_values : list[str], optional",
        "Extra tensor attribute names to add to DENDRITE_TENSOR_VALUES.",
        "single_values : list[str], optional",
        "Extra scalar attribute names to add to DENDRITE_SINGLE_VALUES.",
        "reinit_skip_values : list[str], optional",
        "Names that should NOT be zeroed by reinitialize_for_zx (added to NON_LIVE_SKIP_VALUES).",
        "",
    ]


def test_module_globals():
    # Read in a fresh interpreter: tests may rebind globals of this one.
    result = run_python("import zorvex.modules_zvx as M; print(list(vars(M)))")
    assert result.returncode == 0, result.stderr
    names = eval(result.stdout)
    imported = ["torch", "nn", "init", "F", "math", "sys", "np", "pdb", "os", "time", "chain",
                "datetime", "GZV", "MZV", "copy", "random", "traceback"]
    assert [n for n in names if n in imported] == imported
    order = ["traceback", "update_dendrite_tensor_values", "update_dendrite_single_values",
             "_variant_tensor_values", "_variant_single_values",
             "register_dendrite_variant_values", "NON_LIVE_SKIP_VALUES",
             "update_value_tracker_arrays"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert names[-1] == "dendrite_loss_fn"
    import datetime
    import itertools
    assert MZX.__doc__ is None
    assert MZX.datetime is datetime.datetime and MZX.chain is itertools.chain


IMPORT_PROBE = """
import zorvex.modules_zvx as M
from zorvane import modules_zorvane as MZV
print(M.NON_LIVE_SKIP_VALUES)
print(getattr(M, "DENDRITE_SINGLE_VALUES", "absent"))
print(MZV.get_DENDRITE_SINGLE_VALUES() + ["normal_pass_max_mean_act", "parent_max_mean_act"])
"""


def test_doing_thing_off_at_import():
    result = run_python(IMPORT_PROBE, env={"ZORVANE_DOING_THING": "0"})
    assert result.returncode == 0, result.stderr
    skip, single, _ = result.stdout.splitlines()
    assert skip == "['normal_pass_average_d']"
    assert single == "absent"


def test_doing_thing_on_at_import():
    result = run_python(IMPORT_PROBE, env={"ZORVANE_DOING_THING": "1"})
    assert result.returncode == 0, result.stderr
    skip, single, expected = result.stdout.splitlines()
    assert skip == "['normal_pass_average_d', 'normal_pass_max_mean_act']"
    assert single == expected


@pytest.mark.parametrize("patch", [
    "GZV.opts.get_doing_thing = boom",
    "GZV.opts.set_doing_thing(True); MZV.get_DENDRITE_SINGLE_VALUES = boom",
])
def test_import_time_getter_failure_keeps_its_type(patch):
    code = f"""
import torch
from zorvane import globals_zorvane as GZV, modules_zorvane as MZV
class Boom(LookupError):
    pass
def boom():
    raise Boom("configuration unavailable")
{patch}
try:
    import zorvex.modules_zvx
except BaseException as exc:
    print(type(exc).__name__, exc)
import sys
print("zorvex.modules_zvx" in sys.modules)
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["Boom configuration unavailable", "False"]
