"""A real offline detection training with dendrites, through ultralytics' own trainer."""
import copy

import pytest
import torch

import yolo_run
from zorvane import globals_zorvane as GZV
from zorvane.utils_zorvane import neuron_modules
from zorvex import bareload as BL
from zorvex import utils_zvx as UTZ
from zorvex.integrations import yolo as YZ


@pytest.fixture(autouse=True)
def single_threaded_run(one_thread):
    yield
    GZV.zvn_tracker.reset()


class Probe:
    """Records, around the integration's callbacks, what each epoch did."""

    def __init__(self):
        self.epochs = []
        self.current = None

    def callbacks(self):
        return [("on_train_epoch_end", self.epoch_end), ("on_fit_epoch_end", self.fit_epoch_end)]

    def epoch_end(self, trainer):
        self.current = {
            "mode": GZV.zvn_tracker.member_vars["mode"],
            "live": {k: v.detach().clone() for k, v in trainer.model.state_dict().items()},
            "optimizer": trainer.optimizer, "ema": trainer.ema, "updates": trainer.ema.updates,
            "accumulate": trainer.accumulate,
        }

    def fit_epoch_end(self, trainer):
        if self.current is None:
            return  # the final validation after the loop
        row, self.current = self.current, None
        row["restructured"] = trainer.optimizer is not row["optimizer"]
        row["stop"] = trainer.stop
        row["scores"] = GZV.zvn_tracker.get_current_zx_scores()
        row["dendrites"] = sum(nm.dendrite_module.num_dendrites for nm in neuron_modules(trainer.model))
        live = trainer.model.state_dict()
        row["live_kept"] = all(torch.equal(live[k], v) for k, v in row.pop("live").items())
        row["ema_keys_match"] = set(trainer.ema.ema.state_dict()) == set(live)
        row["new_ema"] = trainer.ema is not row.pop("ema")
        row["new_updates"] = trainer.ema.updates
        row["queued"] = sum(h.queued() for nm in neuron_modules(trainer.model)
                            for h in nm.dendrite_module.dendrite_values)
        self.epochs.append(row)


@pytest.mark.parametrize("nbs, accumulate", [(4, 1), (8, 2)])
def test_detection_run_with_dendrites(tmp_path, nbs, accumulate):
    probe = Probe()
    lines = []
    trainer, rows = yolo_run.train(str(tmp_path), epochs=6, nbs=nbs, printer=lines.append,
                                   extra_callbacks=probe.callbacks())
    epochs = probe.epochs
    modes = [e["mode"] for e in epochs]
    # One n epoch, one or two p epochs (the phase ends early when no candidate improved),
    # the install, one more n epoch, and the tracker reports training complete.
    p_epochs = modes.count("p")
    assert modes == ["n"] + ["p"] * p_epochs + ["n"] and p_epochs in (1, 2)
    assert all(e["accumulate"] == accumulate for e in epochs)
    # The candidates learned: every layer has a positive score, and the scores did not fall.
    first, last = epochs[1]["scores"], epochs[p_epochs]["scores"]
    assert first and all(v > 0 for v in first.values())
    assert all(last[k] >= first[k] for k in first)
    assert p_epochs == 1 or sum(last.values()) > sum(first.values())
    assert [e["restructured"] for e in epochs] == [True] + [False] * (p_epochs - 1) + [True, False]
    layers = len(neuron_modules(trainer.model))
    assert [e["dendrites"] for e in epochs] == [0] * p_epochs + [layers, layers]
    for e in epochs:
        assert e["ema_keys_match"] and e["queued"] == 0
        if e["restructured"]:
            assert e["new_ema"] and e["new_updates"] == e["updates"] > 0
        elif not e["stop"]:
            assert e["live_kept"] and not e["new_ema"]
    assert [e["stop"] for e in epochs] == [False] * (p_epochs + 1) + [True]
    assert len(rows) == len(epochs) < 6 and lines[0].startswith("epoch 1  mode n  box_loss ")
    # The final validation (of the fused best.pt) ran.
    assert "metrics/mAP50(B)" in trainer.metrics
    for path in (trainer.last, trainer.best):
        model = torch.load(path, weights_only=False)["model"].float().eval()
        assert len(neuron_modules(model)) == len(neuron_modules(trainer.model))
        with torch.no_grad():
            assert model(torch.zeros(1, 3, 64, 64))[0].shape[0] == 1
    final = YZ.prepare_final_model(trainer.model).eval()
    with torch.no_grad():
        out = final(torch.rand(2, 3, 64, 64))[0]
    assert out.shape[0] == 2 and torch.isfinite(out).all()
    assert yolo_run.dendrite_parameters(final) > 0
    # To a file and back: the final model's inference checkpoint, read into the structure rebuilt
    # from the yaml, computes the final model's outputs; ultralytics' own predict runs on it.
    export = yolo_run.export_round_trip(trainer, str(tmp_path / "export"))
    assert export["bytes"] > 0 and export["differences"].keys() == {False, True}
    assert all(d <= 1e-4 for d in export["differences"].values()), export["differences"]
    reloaded = export["reloaded"]
    assert not neuron_modules(reloaded)
    wrapped = [type(m).__name__ == "ZVNNeuronModule" for m in trainer.model.model]
    assert [type(m) is BL.ZVNModulePyThread for m in reloaded.model] == wrapped and any(wrapped)
    assert [(m.f, m.i, m.type) for m in reloaded.model] == [(m.f, m.i, m.type) for m in trainer.model.model]
    (result,) = export["results"]
    assert result.boxes.data.shape[1] == 6
    # The blockwise form that cleaning leaves behind runs as well.
    final = copy.deepcopy(export["final"])
    x = torch.rand(2, 3, 64, 64)
    with torch.no_grad():
        expected = final(x)[0]
        UTZ.clean_net(final)
        assert any(type(m).__name__ == "ZVNLayer" for m in final.model)
        torch.testing.assert_close(final(x)[0], expected)
