"""Entry points look and fail like Python functions: inspect.signature, help(),
and the interpreter's own TypeError for a call that does not fit."""
import inspect
import os
import pydoc
import textwrap
import types

import pytest
import torch
from torch import nn

from conftest import ROOT, run_python

from zorvex import bareload as BL
from zorvex import blockwise_zvx as BZV
from zorvex import modules_zvx as MZX
from zorvex import utils_zvx as UZX
from zorvex.integrations import yolo as Y

MODULES = {"MZX": MZX, "BZV": BZV, "BL": BL, "UZX": UZX, "Y": Y}

SIGNATURES = {
    "MZX": {
        "update_dendrite_tensor_values": "(DENDRITE_TENSOR_VALUES)",
        "update_dendrite_single_values": "(DENDRITE_SINGLE_VALUES)",
        "register_dendrite_variant_values":
            "(tensor_values=None, single_values=None, reinit_skip_values=None)",
        "update_value_tracker_arrays": "(VALUE_TRACKER_ARRAYS)",
        "get_tuples_and_mult": "(val, values)",
        "killer_recursive": "(in_vals, killing)",
        "grad_killer": "(inp)",
        "preprocess_zx": "(*args, **kwargs)",
        "forward_candidates": "(dendrite_module, view_tuple, dendrite_outs, *args, **kwargs)",
        "add_dendrite_inputs": "(dendrite_module, i, candidate_outs, outs, view_tuple, device)",
        "filter_backward_zx": "(val, values)",
        "apply_zx_zero": "(self)",
        "check_dendrite_outs": "(values, device_index)",
        "get_current_covariance":
            "(dendrite_outs, new_neuron_error, math_tuple, view_tuple, values=None)",
        "covariance_loss": "(current_cov, error, average_error, output)",
        "update_running_averages":
            "(new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult, covariance)",
        "update_saved_values_averages_initial":
            "(saved_values, dendrite_outs, covariance, loss, last_parent_d, math_tuple)",
        "update_saved_values_averages":
            "(saved_values, dendrite_outs, covariance, loss, last_parent_d, math_tuple)",
        "print_correlation_values": "(values, dendrite_outs, covariance, loss, new_neuron_error)",
        "apply_zx_grads": "(self)",
        "calculate_and_backwards_dendrite_loss": "(values)",
        "get_cc_loss": "(dendrite_values)",
        "new_best": "(saved_values)",
        "check_new_best_score": "(saved_values)",
        "dendrite_score_beats_current_best": "(new_score, old_score)",
        "set_parameters": "(module, parameter_type)",
        "set_main_parameters": "(module)",
        "set_neuron_parameters": "(module)",
        "set_dendrite_parameters": "(module)",
        "set_candidate_parameters": "(module)",
        "set_ignored_parameters": "(module)",
        "custom_set_module_n_zx": "(neuron_module)",
        "set_module_n_zx": "(neuron_module)",
        "custom_set_module_p_zx": "(neuron_module)",
        "set_module_p_zx": "(neuron_module)",
        "apply_live_candidate_to_output": "(neuron_module, out, candidate_nonlinear_outs)",
        "load_tagger_values": "(neuron_module)",
        "create_extra_tensors": "(dendrite_module)",
        "init_candidates": "(dendrite_module, j)",
        "set_zx_mode": "(dendrite_module, mode)",
        "reinitialize_for_zx": "(dendrite_module)",
    },
    "BZV": {
        "ZVNLayer.__init__": "(self, layer_array, processor_array, dendrites_to_top, "
                             "dendrites_to_dendrites, node_index, num_cycles, view_tuple)",
        "ZVNLayer.forward": "(self, *args, **kwargs)",
        "unWrap_params": "(model)",
        "convert_to_zvn_layer_block": "(pretrained_dendrite)",
        "blockwise_network": "(net)",
        "optimize_module": "(net, depth, name_so_far, converted_list)",
    },
    "BL": {
        "ZVNModulePyThread.__init__": "(self, original_module)",
        "ZVNModulePyThread.process_and_forward": "(self, *args2, **kwargs2)",
        "ZVNModulePyThread.process_and_pre": "(self, *args, **kwargs)",
        "ZVNModulePyThread.forward": "(self, *args, **kwargs)",
        "refresh_net": "(pretrained_dendrite)",
        "refresh_zvn": "(net, depth, name_so_far, converted_list)",
        "make_module": "(module)",
        "get_pretrained_zvn_attr": "(pretrained_dendrite, member)",
        "get_pretrained_zvn_var": "(pretrained_dendrite, submodule_id)",
    },
    "UZX": {
        "add_future_warning": "()",
        "remove_future_warning": "()",
        "clean_net": "(net)",
        "zx_save_net": "(net, folder, name)",
        "load_net": "(net, folder, name)",
        "zx_count_params": "(net)",
        "check_requires_grad": "(module)",
        "debug_print_grad_modules": "(net, depth, name_so_far)",
    },
    "Y": {
        "PlateauScheduler.step": "(self, metrics=None)",
        "plateau_scheduler_args": "(args)",
        "build_plateau_scheduler": "(trainer)",
        "build_module_ids": "(model, targets)",
        "configure_zorvane": "(model, args)",
        "zorvate_detection_model": "(model, args, save_name)",
        "prepare_final_model": "(model)",
        "setup_zorvated_optimizer": "(trainer)",
        "rebuild_zorvated_optimizer": "(trainer)",
        "ema_weight_keys": "(model)",
        "swap_in_ema_weights": "(trainer)",
        "restore_live_weights": "(trainer, saved)",
        "zvn_validation_score": "(trainer)",
        "check_correlation_batches_fit": "(trainer)",
        "check_zorvated_run": "(trainer)",
        "zorvated_train_start": "(trainer)",
        "zorvated_train_epoch_end": "(trainer)",
        "zorvated_fit_epoch_end": "(trainer)",
        "register_zorvated_callbacks": "(trainer)",
    },
}

ENTRY_POINTS = [(alias, qualname, sig) for alias, table in SIGNATURES.items()
                for qualname, sig in table.items()]


def resolve(alias, qualname):
    obj = MODULES[alias]
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def twin(qualname, sig):
    """A Python function of the same qualified name and signature."""
    name = qualname.rsplit(".", 1)[-1]
    namespace = {}
    exec(f"def {name}{sig}: pass", namespace)
    fn = namespace[name]
    fn.__qualname__ = qualname
    return fn


@pytest.mark.parametrize("alias, qualname, sig", ENTRY_POINTS,
                         ids=[f"{a}.{q}" for a, q, _ in ENTRY_POINTS])
def test_signature_and_help(alias, qualname, sig):
    fn = resolve(alias, qualname)
    assert str(inspect.signature(fn)) == sig
    assert inspect.signature(fn) == inspect.signature(twin(qualname, sig))
    name = getattr(fn, "__wrapped__", fn).__name__
    assert f"{name}{sig}" in pydoc.render_doc(fn, renderer=pydoc.plaintext)


def entry_points_bound_in(module):
    """Every function a module binds: its own functions (also under a Python
    wrapper) and the methods of the classes it defines."""
    found = {}
    for key, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module.__name__:
            if value.__qualname__ != key:
                continue  # an alias of a class seen under its own name
            for member in vars(value):
                fn = getattr(value, member)
                if isinstance(fn, types.BuiltinFunctionType):
                    found[f"{key}.{member}"] = fn
        elif isinstance(getattr(value, "__wrapped__", value), types.BuiltinFunctionType):
            if getattr(value, "__module__", None) == module.__name__:
                found[key] = value
    return found


@pytest.mark.parametrize("alias", list(MODULES))
def test_every_entry_point_has_its_signature(alias):
    bound = entry_points_bound_in(MODULES[alias])
    assert sorted(bound) == sorted(SIGNATURES[alias])
    for fn in bound.values():
        assert getattr(fn, "__wrapped__", fn).__text_signature__ is not None


def test_bound_method_signatures_drop_self():
    optimizer = torch.optim.SGD([nn.Parameter(torch.zeros(1))], lr=0.1)
    sched = Y.PlateauScheduler(optimizer)
    assert str(inspect.signature(sched.step)) == "(metrics=None)"
    assert str(inspect.signature(types.MethodType(BL.ZVNModulePyThread.process_and_forward, object()))) == (
        "(*args2, **kwargs2)")


class Holder:
    pass


def plateau():
    return Y.PlateauScheduler(torch.optim.SGD([nn.Parameter(torch.zeros(1))], lr=0.1))


# (entry point, how it is called: "call" on the function, "class" through the
# class, "instance" through an instance made by the factory), args, kwargs
WRONG_CALLS = [
    ("UZX", "zx_save_net", "call", (), {}),
    ("UZX", "zx_save_net", "call", (1,), {}),
    ("UZX", "zx_save_net", "call", (1,), {"folder": 2}),
    ("UZX", "zx_save_net", "call", (1, 2, 3, 4), {}),
    ("UZX", "zx_save_net", "call", (1, 2, 3), {"net": 0}),
    ("UZX", "zx_save_net", "call", (1, 2), {"name": 3, "x": 0}),
    ("UZX", "zx_save_net", "call", (1, 2, 3, 4), {"net": 0}),
    ("UZX", "zx_save_net", "call", (), {"x": 1}),
    ("UZX", "add_future_warning", "call", (1,), {}),
    ("UZX", "debug_print_grad_modules", "call", (1, 2, 3, 4, 5), {}),
    ("MZX", "update_dendrite_single_values", "call", (), {}),
    ("MZX", "update_dendrite_single_values", "call", ([],), {"dendrite_single_values": []}),
    ("MZX", "register_dendrite_variant_values", "call", (1, 2, 3, 4), {}),
    ("MZX", "register_dendrite_variant_values", "call", (1,), {"tensor_values": 1}),
    ("MZX", "get_current_covariance", "call", (1, 2, 3), {}),
    ("MZX", "get_current_covariance", "call", (1, 2, 3, 4, 5, 6), {}),
    ("MZX", "get_current_covariance", "call", (1, 2, 3, 4), {"values": 1, "value": 2}),
    ("MZX", "forward_candidates", "call", (1, 2), {"x": 3}),
    ("MZX", "forward_candidates", "call", (1, 2, 3), {"dendrite_module": 1}),
    ("Y", "swap_in_ema_weights", "call", (), {}),
    ("Y", "restore_live_weights", "call", (1,), {"save": 2}),
    ("BZV", "ZVNLayer.__init__", "class", (1,), {}),
    ("BZV", "ZVNLayer.__init__", "class", tuple(range(8)), {}),
    ("BZV", "ZVNLayer.__init__", "class", tuple(range(6)), {"view": 1}),
    ("BZV", "ZVNLayer.forward", "call", (), {}),
    ("BL", "ZVNModulePyThread.__init__", "class", (), {}),
    ("BL", "ZVNModulePyThread.__init__", "class", (1, 2), {}),
    ("BL", "ZVNModulePyThread.__init__", "class", (), {"original_module": 1, "x": 2}),
    ("BL", "ZVNModulePyThread.__init__", "class", (1,), {"self": 2}),
    ("Y", "PlateauScheduler.step", "instance", (1, 2), {}),
    ("Y", "PlateauScheduler.step", "instance", (), {"metric": 1}),
    ("Y", "PlateauScheduler.step", "call", (), {}),
]


@pytest.mark.parametrize("alias, qualname, how, args, kwargs", WRONG_CALLS,
                         ids=[f"{q}-{i}" for i, (_, q, *_rest) in enumerate(WRONG_CALLS)])
def test_wrong_call_raises_pythons_own_error(alias, qualname, how, args, kwargs):
    python = twin(qualname, SIGNATURES[alias][qualname])
    if how == "class":
        ours = resolve(alias, qualname.split(".")[0])
        self = Holder()
        python = python.__get__(self)
    elif how == "instance":
        instance = plateau()
        ours = getattr(instance, qualname.split(".")[1])
        python = python.__get__(instance)
    else:
        ours = resolve(alias, qualname)
    with pytest.raises(TypeError) as expected:
        python(*args, **kwargs)
    with pytest.raises(TypeError) as raised:
        ours(*args, **kwargs)
    assert str(raised.value) == str(expected.value)
    assert "\n" not in str(raised.value) and "incompatible" not in str(raised.value)


def test_star_parameters_take_any_name():
    # A keyword named like the star parameter is an ordinary keyword argument.
    assert MZX.preprocess_zx(args=1, kwargs=2) == ((), {"args": 1, "kwargs": 2})
    assert MZX.preprocess_zx(1, 2) == ((1, 2), {})


def test_keyword_calls_still_reach_the_function(tmp_path):
    net = nn.Linear(2, 2)
    assert MZX.dendrite_score_beats_current_best(old_score=torch.tensor([0.5]),
                                                 new_score=torch.tensor([1.0])) is not None
    assert UZX.zx_count_params(net=net) == UZX.zx_count_params(net)


def test_signatures_survive_importing_a_module_again():
    # A module made again (its entry in sys.modules dropped) signs its functions
    # anew, however often: they keep their signature and Python's errors.
    code = textwrap.dedent("""
        import importlib, inspect, sys
        for _ in range(8):
            sys.modules.pop("zorvex.utils_zvx", None)
            UZX = importlib.import_module("zorvex.utils_zvx")
        print(inspect.signature(UZX.zx_save_net))
        try:
            UZX.zx_save_net(1, 2)
        except TypeError as e:
            print(e)
    """)
    proc = run_python(code, env={"PYTHONPATH": os.pathsep.join([ROOT, os.path.join(ROOT, "base")])})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "(net, folder, name)", "zx_save_net() missing 1 required positional argument: 'name'"]
