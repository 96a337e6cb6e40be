"""The final model of a trained network (candidates and their statistics dropped): cleaned, counted,
written and read back into a network rebuilt from the plain definition."""
import copy

import pytest
import torch
from safetensors.torch import load_file
from torch import nn

import export_nets as E
from zorvane import globals_zorvane as GZV
from zorvane import utils_zorvane as UZV
from zorvex import bareload as BL
from zorvex import blockwise_zvx as BZV
from zorvex import utils_zvx as UTZ


@pytest.fixture(autouse=True)
def sequential_by_default():
    BL.doing_threading = False
    yield
    BL.doing_threading = False


def outputs(net, x, threaded=False):
    BL.doing_threading = threaded
    with torch.no_grad():
        return net.eval()(x)


@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_trained_final_model_exports_and_reloads(kind, tmp_path):
    final = UZV.prepare_final_model(E.trained(kind))
    assert all(nm.dendrite_module.dendrite_values == [] for nm in UZV.neuron_modules(final))
    x = E.inputs(kind)
    expected = outputs(E.trained(kind), x)
    torch.testing.assert_close(outputs(final, x), expected)
    assert UTZ.zx_count_params(final) == UTZ.zx_count_params(E.trained(kind))
    torch.testing.assert_close(outputs(UTZ.clean_net(UZV.prepare_final_model(E.trained(kind))), x), expected)
    folder = str(tmp_path)
    UTZ.zx_save_net(final, folder, "final")
    UTZ.zx_save_net(E.trained(kind), folder, "trained")
    # The final model's file has the trained network's form: same names and shapes, and the
    # same values apart from the unused cascade positions, which the conversion draws.
    written, reference = load_file(folder + "/final_zvn.pt"), load_file(folder + "/trained_zvn.pt")
    assert {k: v.shape for k, v in written.items()} == {k: v.shape for k, v in reference.items()}
    assert all(torch.equal(written[k], reference[k]) for k in reference if not k.endswith("skip_weights"))
    for threaded in (False, True):
        fresh = UTZ.load_net(E.rebuilt(kind), folder, "final_zvn")
        torch.testing.assert_close(outputs(fresh, x, threaded), expected)


def random_dendrite_weights(net):
    with torch.no_grad():
        for nm in UZV.neuron_modules(net):
            nm.dendrites_to_top[-1].normal_()
            for weights in nm.dendrite_module.dendrites_to_dendrites[1:]:
                weights.normal_()


@pytest.mark.parametrize("layer, dims, shape, view", [
    (nn.Linear(4, 3), None, (5, 4), [1, -1]),
    (nn.Conv2d(2, 3, 3, padding=1), None, (5, 2, 4, 4), [1, -1, 1, 1]),
    (nn.Linear(4, 3), [-1, -1, 0], (5, 6, 4), [1, 1, -1]),
    (nn.Conv1d(2, 3, 3, padding=1), [-1, 0, -1], (5, 2, 7), [1, -1, 1]),
])
def test_final_model_keeps_the_output_layout(layer, dims, shape, view):
    GZV.opts.set_module_names_to_zorvate([type(layer).__name__])
    if dims is not None:
        GZV.opts.set_output_dimensions(dims)
    net = UZV.add_untrained_dendrites(UZV.zorvate_model(nn.Sequential(layer)), 2)
    random_dendrite_weights(net)
    final = UZV.prepare_final_model(net)
    for source in (net, final):
        assert BZV.convert_to_zvn_layer_block(copy.deepcopy(source)[0]).view_tuple.tolist() == view
    x = torch.randn(shape)
    expected = outputs(net, x)
    cleaned = UTZ.clean_net(final)
    for threaded in (False, True):
        torch.testing.assert_close(outputs(cleaned, x, threaded), expected)


def test_conversion_without_any_layout_names_the_layer():
    final = UZV.prepare_final_model(UZV.zorvate_model(nn.Sequential(nn.Linear(2, 2))))
    del final[0].dendrite_module.view_tuple
    with pytest.raises(ValueError, match="cannot convert the neuron module '0': .* neither a statistics holder"):
        BZV.convert_to_zvn_layer_block(final[0])


@pytest.mark.parametrize("prepared", [False, True])
def test_blockwise_and_inference_forms_carry_the_host_bookkeeping(prepared):
    kept = nn.Linear(3, 3)
    kept.f, kept.i, kept.type, kept.np = [-1, 4], 7, "torch.nn.Linear", 12
    net = UZV.add_untrained_dendrites(UZV.zorvate_model(nn.Sequential(kept, nn.Linear(3, 3))), 1)
    if prepared:
        net = UZV.prepare_final_model(net)
    cleaned = UTZ.clean_net(net)  # net itself is left in blockwise form
    for form in (net, cleaned, copy.deepcopy(cleaned)):
        assert type(form[0]).__name__ in ("ZVNLayer", "ZVNModulePyThread")
        assert (form[0].f, form[0].i, form[0].type, form[0].np) == ([-1, 4], 7, "torch.nn.Linear", 12)
        # A layer without the bookkeeping gets none, and keeps nn.Module's own type method.
        assert not hasattr(form[1], "f") and "type" not in vars(form[1])
