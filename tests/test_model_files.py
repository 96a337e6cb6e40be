"""Cleaning, saving and loading networks: file forms, names, the RANK gate, atomic writes."""
import os
import signal
import textwrap
import types
import warnings

import pytest
import torch
from safetensors import safe_open
from safetensors.torch import load_file, save_file
from torch import nn

import export_nets as E
from conftest import ROOT, run_python
from zorvane import globals_zorvane as GZV
from zorvane import utils_zorvane as UZV
from zorvex import bareload as BL
from zorvex import blockwise_zvx as BZV
from zorvex import utils_zvx as U

FALLBACK = ("Detected shared-memory tensors while saving _zvn checkpoint; falling back to "
            "weight-tying-aware save.")
FORMS = {
    "pickled": (False, False),
    "safetensors": (False, True),
    "weight_tying": (True, True),
}


def use_form(form):
    experimental, safe = FORMS[form]
    GZV.opts.set_using_safe_tensors(safe)
    GZV.opts.set_weight_tying_experimental(experimental)


def files(folder):
    return sorted(os.listdir(folder))


def metadata(path):
    with safe_open(path, framework="pt") as f:
        return f.metadata()


def class_names(net):
    return {type(m).__name__ for m in net.modules()}


@pytest.fixture
def filters():
    """The warnings filter list, restored after the test."""
    saved = list(warnings.filters)
    yield warnings.filters
    warnings.filters[:] = saved
    warnings._filters_mutated()


def tied_pair():
    net = nn.Sequential(nn.Linear(4, 4), nn.Linear(4, 4))
    net[1].weight = net[0].weight
    return net


@pytest.mark.parametrize("kind", ["linear", "conv"])
@pytest.mark.parametrize("form", list(FORMS))
def test_round_trip_in_every_form(tmp_path, form, kind):
    use_form(form)
    net = E.trained(kind)
    x = E.inputs(kind)
    expected = E.outputs(net, x)
    folder = str(tmp_path / "runs" / "deep")
    assert U.zx_save_net(net, folder, "model") is None
    assert files(folder) == ["model_zvn.pt"]
    fresh = E.rebuilt(kind)
    assert U.load_net(fresh, folder, "model_zvn") is fresh
    torch.testing.assert_close(E.outputs(fresh, x), expected)
    path = os.path.join(folder, "model_zvn.pt")
    if form == "pickled":
        whole = torch.load(path, weights_only=False)
        assert type(whole[0]) is BL.ZVNModulePyThread and not hasattr(whole, "tracker_string")
        torch.testing.assert_close(E.outputs(whole, x), expected)
    else:
        assert ("weight_tying" in (metadata(path) or {})) == (form == "weight_tying")


def test_safetensors_checkpoint_holds_the_cascade_weights(tmp_path):
    net = E.trained("linear")
    U.zx_save_net(net, str(tmp_path), "m")
    stored = load_file(str(tmp_path / "m_zvn.pt"))
    assert stored.keys() == U.clean_net(E.trained("linear")).state_dict().keys()
    for index in (0, 2):
        nm, rows = net[index], stored["%d.skip_weights" % index]
        # Into the second dendrite from the first, then into the neurons from both.
        assert rows.shape[0] == 2 and rows.shape[-1] == nm.out_channels
        torch.testing.assert_close(rows[0, 0], nm.dendrite_module.dendrites_to_dendrites[2][0].detach())
        torch.testing.assert_close(rows[1, :2], nm.dendrites_to_top[-1].detach())
        assert rows[0, 0].abs().sum() > 0 and rows[1, :2].abs().sum() > 0


def test_save_leaves_the_network_alone_and_clean_converts_it(tmp_path):
    net = E.trained("linear")
    before = {k: v.clone() for k, v in net.state_dict().items()}
    modules = list(net.modules())
    U.zx_save_net(net, str(tmp_path), "m")
    assert list(net.modules()) == modules and hasattr(net, "tracker_string")
    assert net.state_dict().keys() == before.keys()
    assert all(torch.equal(net.state_dict()[k], v) for k, v in before.items())
    cleaned = U.clean_net(net)
    assert cleaned is not net
    assert "ZVNLayer" in class_names(net) and "ZVNNeuronModule" not in class_names(net)
    assert type(cleaned[0]) is BL.ZVNModulePyThread and "ZVNLayer" not in class_names(cleaned)


def test_existing_folders_are_used_as_found(tmp_path):
    (tmp_path / "other.txt").write_text("kept")
    U.zx_save_net(nn.Linear(2, 2), str(tmp_path), "m")
    U.zx_save_net(nn.Linear(2, 2), str(tmp_path) + "/", "m")
    assert files(tmp_path) == ["m_zvn.pt", "other.txt"]
    assert (tmp_path / "other.txt").read_text() == "kept"


@pytest.mark.parametrize("rank, outcome", [
    (None, "written"), ("0", "written"), (" 0 ", "written"), ("-0", "written"), ("+0", "written"),
    ("1", "skipped"), ("3", "skipped"), ("-1", "skipped"),
    ("x", ValueError), ("", ValueError), ("0.0", ValueError),
])
def test_rank_gate(tmp_path, monkeypatch, rank, outcome):
    if rank is None:
        monkeypatch.delenv("RANK", raising=False)
    else:
        monkeypatch.setenv("RANK", rank)
    copies = []
    monkeypatch.setattr(UZV, "deep_copy_zvn", lambda net: copies.append(net) or UZV.copy.deepcopy(net))
    folder = tmp_path / "out"
    if outcome is ValueError:
        with pytest.raises(ValueError):
            U.zx_save_net(nn.Linear(2, 2), str(folder), "m")
    else:
        assert U.zx_save_net(nn.Linear(2, 2), str(folder), "m") is None
    assert folder.exists() == (outcome == "written")
    assert bool(copies) == (outcome == "written")
    if outcome == "written":
        assert files(folder) == ["m_zvn.pt"]


@pytest.mark.parametrize("folder, name", [(b"bytes", "m"), ("ok", 3), ("ok", None)])
def test_non_text_folder_or_name_fails_before_anything_is_done(tmp_path, monkeypatch, folder, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        U.zx_save_net(nn.Linear(2, 2), folder, name)
    with pytest.raises(TypeError):
        U.load_net(nn.Linear(2, 2), folder, name)
    assert files(tmp_path) == []


def test_shared_memory_falls_back_to_the_weight_tying_form(tmp_path, capsys):
    net = tied_pair()
    U.zx_save_net(net, str(tmp_path), "t")
    assert capsys.readouterr().out == FALLBACK + "\n"
    path = str(tmp_path / "t_zvn.pt")
    assert "weight_tying" in metadata(path)
    assert len(load_file(path)) == 3  # the tied weight is stored once
    fresh = tied_pair()
    for p in fresh.parameters():
        nn.init.zeros_(p)
    # Experimental switch off: the metadata probe sends the file to the weight-tying loader.
    U.load_net(fresh, str(tmp_path), "t_zvn")
    assert fresh[1].weight is fresh[0].weight
    for a, b in zip(fresh.state_dict().values(), net.state_dict().values()):
        assert torch.equal(a, b)
    assert capsys.readouterr().out == ""


def test_other_runtime_errors_of_the_save_propagate(tmp_path, monkeypatch, capsys):
    def failing(tensors, path):
        raise RuntimeError("disk on fire")
    monkeypatch.setattr(U, "save_file", failing)
    with pytest.raises(RuntimeError, match="disk on fire"):
        U.zx_save_net(tied_pair(), str(tmp_path), "t")
    assert capsys.readouterr().out == "" and files(tmp_path) == []


def write_checkpoint(form, source, path):
    """``source`` written at ``path`` as a network checkpoint of ``form``."""
    if form == "pickled":
        torch.save(source, path)
    elif form == "safetensors":
        save_file(source.state_dict(), path)
    else:
        UZV.save_model_with_weight_tying(source, path)


@pytest.mark.parametrize("form", list(FORMS))
def test_load_reads_the_network_checkpoint_not_the_inference_checkpoint(tmp_path, form):
    use_form(form)
    net = nn.Linear(3, 2)
    U.zx_save_net(net, str(tmp_path), "m")
    other = nn.Linear(3, 2)
    write_checkpoint(form, other, str(tmp_path / "m.pt"))
    assert files(tmp_path) == ["m.pt", "m_zvn.pt"]
    assert torch.equal(U.load_net(nn.Linear(3, 2), str(tmp_path), "m").weight, other.weight)
    assert torch.equal(U.load_net(nn.Linear(3, 2), str(tmp_path), "m_zvn").weight, net.weight)
    with pytest.raises(Exception):
        U.load_net(nn.Linear(3, 2), str(tmp_path), "absent")


@pytest.mark.parametrize("stored, tied_loader", [
    (None, False), ({}, False), ({"format": "pt"}, False),
    ({"weight_tying": "{}"}, True), ({"weight_tying": ""}, True),
])
def test_metadata_probe(tmp_path, monkeypatch, stored, tied_loader):
    net = nn.Linear(3, 2)
    save_file(net.state_dict(), str(tmp_path / "m.pt"), metadata=stored)
    calls = []
    monkeypatch.setattr(UZV, "load_model_with_weight_tying", lambda n, p: calls.append(p) or "tied")
    result = U.load_net(nn.Linear(3, 2), str(tmp_path), "m")
    assert calls == ([str(tmp_path) + "/m.pt"] if tied_loader else [])
    if tied_loader:
        assert result == "tied"
    else:
        assert torch.equal(result.weight, net.weight)


def test_probe_leaves_its_context_and_drops_its_errors(tmp_path, monkeypatch):
    net = nn.Linear(3, 2)
    save_file(net.state_dict(), str(tmp_path / "m.pt"))
    exits = []

    class Opened:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            exits.append(exc[0])
            return False

        def metadata(self):
            raise ValueError("unreadable header")
    monkeypatch.setattr(U, "safe_open", lambda path, framework: Opened())
    assert torch.equal(U.load_net(nn.Linear(3, 2), str(tmp_path), "m").weight, net.weight)
    assert exits == [ValueError]


def test_failed_weight_tying_load_falls_back_to_the_plain_load(tmp_path, monkeypatch):
    net = nn.Linear(3, 2)
    save_file(net.state_dict(), str(tmp_path / "m.pt"), metadata={"weight_tying": "not json"})
    assert torch.equal(U.load_net(nn.Linear(3, 2), str(tmp_path), "m").weight, net.weight)
    # With the experimental switch the loader's error is the caller's.
    GZV.opts.set_weight_tying_experimental(True)
    with pytest.raises(ValueError):
        U.load_net(nn.Linear(3, 2), str(tmp_path), "m")

    def interrupted(net, path):
        raise KeyboardInterrupt
    GZV.opts.set_weight_tying_experimental(False)
    monkeypatch.setattr(UZV, "load_model_with_weight_tying", interrupted)
    with pytest.raises(KeyboardInterrupt):
        U.load_net(nn.Linear(3, 2), str(tmp_path), "m")


def test_strict_load_shows_a_mismatch(tmp_path):
    save_file(nn.Linear(3, 2).state_dict(), str(tmp_path / "m.pt"))
    with pytest.raises(RuntimeError, match="size mismatch"):
        U.load_net(nn.Linear(4, 2), str(tmp_path), "m")
    with pytest.raises(RuntimeError, match="Unexpected key"):
        U.load_net(nn.Sequential(nn.Linear(3, 2)), str(tmp_path), "m")


def snapshot(net):
    return [(name, t, t.detach().clone()) for name, t in net.state_dict(keep_vars=True).items()]


def assert_unchanged(net, before):
    after = net.state_dict(keep_vars=True)
    assert list(after) == [name for name, _, _ in before]
    for name, t, values in before:
        assert after[name] is t and torch.equal(t, values), name


def two_layers(second_out=2, bias=True, third=False):
    layers = [nn.Linear(3, 2), nn.Linear(2, second_out, bias=bias)]
    return nn.Sequential(*layers, *([nn.Linear(2, 2)] if third else []))


@pytest.mark.parametrize("source, message", [
    (lambda: two_layers(bias=False), "Missing key"),
    (lambda: two_layers(third=True), "Unexpected key"),
    (lambda: two_layers(second_out=3), "size mismatch"),
], ids=["missing", "extra", "shape"])
@pytest.mark.parametrize("form", list(FORMS))
def test_failed_load_leaves_the_network_unchanged(tmp_path, form, source, message):
    use_form(form)
    write_checkpoint(form, source(), str(tmp_path / "m.pt"))
    net = two_layers()
    before = snapshot(net)
    with pytest.raises(RuntimeError, match=message):
        U.load_net(net, str(tmp_path), "m")
    assert_unchanged(net, before)


def test_load_that_fails_on_a_fitting_tensor_leaves_the_network_unchanged():
    # Keys and shapes fit, but torch cannot copy from the last tensor (meta data)
    # after it has copied the first ones.
    net = two_layers()
    state = {k: v.detach().clone() + 1 for k, v in net.state_dict().items()}
    state["1.bias"] = torch.empty(2, device="meta")
    before = snapshot(net)
    with pytest.raises((RuntimeError, NotImplementedError)):
        UZV.load_net_from_dict(net, state)
    assert_unchanged(net, before)


def test_failed_load_restores_tied_weights(tmp_path):
    source = nn.Sequential(nn.Linear(4, 4), nn.Linear(4, 4, bias=False))
    source[1].weight = source[0].weight
    UZV.save_model_with_weight_tying(source, str(tmp_path / "m.pt"))
    net = tied_pair()
    before = snapshot(net)
    # The weight-tying loader fails first (its error dropped by the probe), then the plain load.
    with pytest.raises(RuntimeError, match="Missing key"):
        U.load_net(net, str(tmp_path), "m")
    assert_unchanged(net, before)
    assert net[1].weight is net[0].weight


def test_load_that_torch_completes_itself_still_loads(tmp_path):
    # Without the counter a batch norm takes its default: the keys differ, the load succeeds.
    source = nn.Sequential(nn.Linear(3, 2), nn.BatchNorm1d(2))
    source[1].running_mean.fill_(0.5)
    stored = {k: v for k, v in source.state_dict().items() if not k.endswith("num_batches_tracked")}
    save_file(stored, str(tmp_path / "m.pt"))
    net = U.load_net(nn.Sequential(nn.Linear(3, 2), nn.BatchNorm1d(2)), str(tmp_path), "m")
    assert torch.equal(net[0].weight, source[0].weight)
    assert torch.equal(net[1].running_mean, source[1].running_mean)


def test_state_dictionary_that_is_no_mapping_gets_torchs_error():
    net = nn.Linear(3, 2)
    before = snapshot(net)
    with pytest.raises(TypeError, match="Expected state_dict to be dict-like"):
        UZV.load_net_from_dict(net, [("weight", torch.zeros(2, 3))])
    assert_unchanged(net, before)


def with_dtype(dtype):
    net = nn.Linear(3, 2)
    for name, p in list(net.named_parameters()):
        setattr(net, name, nn.Parameter((p.detach() * 4).to(dtype), requires_grad=False))
    return net


@pytest.mark.parametrize("dtype, refused", [
    (torch.int64, True), (torch.int32, True), (torch.uint8, True), (torch.bool, True),
    (torch.float16, False), (torch.bfloat16, False), (torch.float64, False),
], ids=str)
@pytest.mark.parametrize("form", list(FORMS))
def test_floating_tensor_from_a_non_floating_one_is_refused(tmp_path, form, dtype, refused):
    use_form(form)
    source = with_dtype(dtype)
    write_checkpoint(form, source, str(tmp_path / "m.pt"))
    net = nn.Linear(3, 2)
    before = snapshot(net)
    if refused:
        with pytest.raises(RuntimeError, match="dtype mismatch for weight: .*%s" % dtype) as info:
            U.load_net(net, str(tmp_path), "m")
        assert "dtype mismatch for bias" in str(info.value)
        assert_unchanged(net, before)
    else:
        U.load_net(net, str(tmp_path), "m")
        assert net.weight.dtype == torch.float32
        assert torch.equal(net.weight, source.weight.float())


@pytest.mark.parametrize("stored", [None, {"format": "pt"}])
def test_plain_file_under_the_weight_tying_switch_reads_as_plain(tmp_path, stored):
    GZV.opts.set_weight_tying_experimental(True)
    net = nn.Linear(3, 2)
    save_file(net.state_dict(), str(tmp_path / "m.pt"), metadata=stored)
    loaded = U.load_net(nn.Linear(3, 2), str(tmp_path), "m")
    assert torch.equal(loaded.weight, net.weight) and torch.equal(loaded.bias, net.bias)


class FakeTorch:
    """Stands in for the module global torch: each load runs the next step."""

    def __init__(self, *steps):
        self.steps = list(steps)
        self.calls = []

    def device(self, name):
        return torch.device(name)

    def load(self, path, **kwargs):
        self.calls.append(kwargs)
        return self.steps.pop(0)()


def raising(exc):
    def step():
        raise exc
    return step


def test_pickled_load_second_attempt_error_carries_the_first(tmp_path, monkeypatch, filters):
    GZV.opts.set_using_safe_tensors(False)
    before = list(filters)
    fake = FakeTorch(raising(ValueError("first")), raising(RuntimeError("second")))
    monkeypatch.setattr(U, "torch", fake)
    with pytest.raises(RuntimeError, match="second") as info:
        U.load_net(nn.Linear(2, 2), str(tmp_path), "m")
    assert isinstance(info.value.__cause__, ValueError) and str(info.value.__cause__) == "first"
    assert fake.calls == [{"map_location": torch.device("cpu"), "weights_only": False},
                          {"map_location": torch.device("cpu")}]
    assert list(filters) == before


def test_pickled_load_filter_list_restored_and_warnings_silenced(tmp_path, monkeypatch, filters):
    GZV.opts.set_using_safe_tensors(False)
    net = nn.Linear(2, 2)

    def noisy():
        warnings.warn("loading", FutureWarning)
        warnings.simplefilter("error")  # code run by the load changes the filter list
        return net
    monkeypatch.setattr(U, "torch", FakeTorch(noisy))
    before = list(filters)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        inside = list(warnings.filters)
        U.load_net(nn.Linear(2, 2), str(tmp_path), "m")
        assert list(warnings.filters) == inside
    assert caught == []
    assert list(filters) == before


def test_pickled_load_of_real_files(tmp_path, filters):
    GZV.opts.set_using_safe_tensors(False)
    before = list(filters)
    net = nn.Sequential(nn.Linear(3, 2))
    torch.save(net, str(tmp_path / "whole.pt"))
    loaded = U.load_net(nn.Sequential(nn.Linear(3, 2)), str(tmp_path), "whole")
    assert torch.equal(loaded[0].weight, net[0].weight)
    assert list(filters) == before
    # A bare state dictionary has no state_dict(): both attempts fail.
    torch.save(net.state_dict(), str(tmp_path / "bare.pt"))
    with pytest.raises(AttributeError) as info:
        U.load_net(nn.Sequential(nn.Linear(3, 2)), str(tmp_path), "bare")
    assert isinstance(info.value.__cause__, AttributeError)
    assert list(filters) == before


def test_add_and_remove_future_warning(filters):
    U.add_future_warning()
    assert filters[0] == ("ignore", None, Warning, None, 0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.warn("x", UserWarning)
    assert caught == []
    U.add_future_warning()
    assert filters[0] is not filters[1]
    unrelated = ("error", None, UserWarning, None, 0)
    filters.insert(0, unrelated)
    U.remove_future_warning()
    assert filters[0] == ("ignore", None, Warning, None, 0) and unrelated not in filters
    filters.clear()
    with pytest.raises(IndexError):
        U.remove_future_warning()


def test_tracker_string_removed_only_where_present(tmp_path):
    GZV.opts.set_using_safe_tensors(False)
    prepared = E.trained("linear")
    # A blockwise root comes back from the refresh as a new module, without the attribute.
    block = BZV.convert_to_zvn_layer_block(E.trained("linear")[0])
    block.tracker_string = "state"
    cases = [(prepared, nn.Sequential), (block, BL.ZVNModulePyThread),
             (nn.Sequential(nn.Linear(3, 2)), nn.Sequential)]
    for index, (net, kind) in enumerate(cases):
        U.zx_save_net(net, str(tmp_path), str(index))
        loaded = torch.load(str(tmp_path / ("%d_zvn.pt" % index)), weights_only=False)
        assert type(loaded) is kind and not hasattr(loaded, "tracker_string")
    assert prepared.tracker_string and block.tracker_string == "state"


def test_parameters_saved_contiguous(tmp_path):
    GZV.opts.set_using_safe_tensors(False)
    net = nn.Linear(3, 4)
    net.weight = nn.Parameter(torch.randn(3, 4).t())
    U.zx_save_net(net, str(tmp_path), "m")
    assert not net.weight.is_contiguous()
    loaded = torch.load(str(tmp_path / "m_zvn.pt"), weights_only=False)
    assert loaded.weight.is_contiguous() and torch.equal(loaded.weight, net.weight)


@pytest.mark.parametrize("form", list(FORMS))
def test_failed_write_keeps_the_old_file_and_leaves_no_temporary(tmp_path, monkeypatch, form):
    use_form(form)
    old = nn.Linear(3, 2)
    U.zx_save_net(old, str(tmp_path), "m")

    def broken(obj, path, *args, **kwargs):
        with open(path, "wb") as f:
            f.write(b"partial")
        raise OSError("device full")
    monkeypatch.setattr(U, "save_file", broken)
    monkeypatch.setattr(U, "torch", types.SimpleNamespace(save=broken))
    monkeypatch.setattr(UZV, "save_model_with_weight_tying", broken)
    with pytest.raises(OSError, match="device full"):
        U.zx_save_net(nn.Linear(3, 2), str(tmp_path), "m")
    assert files(tmp_path) == ["m_zvn.pt"]
    monkeypatch.undo()
    use_form(form)
    assert torch.equal(U.load_net(nn.Linear(3, 2), str(tmp_path), "m_zvn").weight, old.weight)


def test_save_into_a_missing_subfolder_of_the_name_fails_cleanly(tmp_path):
    with pytest.raises(Exception, match="No such file"):
        U.zx_save_net(nn.Linear(2, 2), str(tmp_path), "sub/m")
    assert files(tmp_path) == []


@pytest.mark.parametrize("sub, name", [("", "a\0b"), ("", "\0"), ("", "m\0"), ("/x\0y", "m")])
@pytest.mark.parametrize("form", list(FORMS))
def test_name_with_a_nul_byte_is_refused_and_leaves_no_file(tmp_path, form, sub, name):
    use_form(form)
    with pytest.raises(ValueError, match="embedded null byte"):
        U.zx_save_net(nn.Linear(2, 2), str(tmp_path) + sub, name)
    assert files(tmp_path) == []


def test_killed_save_leaves_the_old_file_loadable(tmp_path):
    old = nn.Linear(1024, 1024)
    U.zx_save_net(old, str(tmp_path), "big")
    code = textwrap.dedent("""
        import os, signal, sys
        import torch
        from safetensors.torch import save
        from torch import nn
        from zorvex import utils_zvx as U

        def killed_midway(tensors, path):
            data = save(tensors)
            with open(path, "wb") as f:
                f.write(data[:len(data) // 2])
                f.flush()
                os.kill(os.getpid(), signal.SIGKILL)

        U.save_file = killed_midway
        U.zx_save_net(nn.Linear(1024, 1024), sys.argv[1], "big")
    """)
    result = run_python(code, args=[str(tmp_path)], env={"PYTHONPATH": "%s:%s/base" % (ROOT, ROOT)})
    assert result.returncode == -signal.SIGKILL, result.stderr
    assert "big_zvn.pt" in files(tmp_path) and len(files(tmp_path)) == 2  # old file, stale temporary
    loaded = U.load_net(nn.Linear(1024, 1024), str(tmp_path), "big_zvn")
    assert torch.equal(loaded.weight, old.weight)


@pytest.mark.parametrize("form, experimental_on_load", [
    ("safetensors", False), ("weight_tying", True), ("weight_tying", False),
])
def test_rebuild_in_a_fresh_process_from_the_file_alone(tmp_path, form, experimental_on_load):
    use_form(form)
    net = E.trained("linear")
    x = E.inputs("linear")
    U.zx_save_net(net, str(tmp_path), "digits")
    torch.save(x, str(tmp_path / "x.bin"))
    code = textwrap.dedent("""
        import sys
        import torch
        import export_nets as E
        from zorvane import globals_zorvane as GZV
        from zorvex import utils_zvx as U
        folder, experimental = sys.argv[1], sys.argv[2] == "1"
        GZV.opts.set_weight_tying_experimental(experimental)
        fresh = E.rebuilt("linear")
        U.load_net(fresh, folder, "digits_zvn")
        torch.save(E.outputs(fresh, torch.load(folder + "/x.bin")), folder + "/y.bin")
    """)
    env = {"PYTHONPATH": "%s:%s/base:%s/tests" % (ROOT, ROOT, ROOT)}
    result = run_python(code, args=[str(tmp_path), "1" if experimental_on_load else "0"], env=env)
    assert result.returncode == 0, result.stderr
    torch.testing.assert_close(torch.load(str(tmp_path / "y.bin")), E.outputs(net, x))


def test_module_globals_are_looked_up_at_each_call(tmp_path, monkeypatch):
    calls = []

    def step(tag):
        def run(net):
            calls.append(tag)
            return net
        return run
    monkeypatch.setattr(U, "BZV", types.SimpleNamespace(blockwise_network=step("blockwise")))
    monkeypatch.setattr(U, "BL", types.SimpleNamespace(refresh_net=step("refresh")))
    monkeypatch.setattr(UZV, "deep_copy_zvn", step("copy"))
    net = nn.Linear(2, 2)
    assert U.clean_net(net) is net and calls == ["blockwise", "copy", "refresh"]
    del calls[:]
    written = []
    monkeypatch.setattr(U, "save_file", lambda sd, path: written.append(sorted(sd)) or open(path, "wb").close())
    U.zx_save_net(net, str(tmp_path), "m")
    assert calls == ["copy", "blockwise", "copy", "refresh"] and written == [["bias", "weight"]]
    monkeypatch.setattr(U, "clean_net", step("clean"))
    U.zx_save_net(net, str(tmp_path), "m")  # the save runs the steps itself, not clean_net
    assert "clean" not in calls
    del calls[:]
    monkeypatch.setattr(U, "add_future_warning", lambda: calls.append("add"))
    monkeypatch.setattr(U, "remove_future_warning", lambda: calls.append("remove"))
    monkeypatch.setattr(U, "torch", FakeTorch(lambda: net))
    GZV.opts.set_using_safe_tensors(False)
    U.load_net(nn.Linear(2, 2), str(tmp_path), "m")
    assert calls == ["add", "remove"]

