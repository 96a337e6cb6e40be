import copy
import types

import pytest
import torch
from torch import nn

import reference_formulas as ref
from zorvane import globals_zorvane as GZV
from zorvex import modules_zvx as MZX

STATS = ["normal_pass_average_d", "prev_dendrite_candidate_average",
         "prev_dendrite_candidate_correlation", "prev_dendrite_candidate_pearson", "initialized"]


def owner(holder):
    return types.SimpleNamespace(dendrite_values=[holder])


def lines(capsys):
    out = capsys.readouterr().out
    return out.split("\n")[:-1] if out else []


def queued_holder(errors, outputs, name="lin"):
    """A plain holder with the given numbers of queued errors and outputs."""
    h = types.SimpleNamespace(layer_name=name, device=0,
                              current_parent_d=[[torch.full((2, 3), float(k)) for k in range(errors)]],
                              dendrite_outs=[[torch.full((2, 3), 10.0 + k) for k in range(outputs)]])
    return h


@pytest.fixture
def recorder(monkeypatch):
    """dendrite_loss_fn that records the pair at the head of the queues."""
    seen = []

    def hook(values):
        seen.append((values, values.current_parent_d[0][0], values.dendrite_outs[0][0]))
        return "ignored"

    def default_must_not_run(values):
        raise AssertionError("default per-pair step called")

    monkeypatch.setattr(MZX, "calculate_and_backwards_dendrite_loss", default_must_not_run)
    MZX.dendrite_loss_fn = hook
    return seen


@pytest.mark.parametrize("errors,outputs,calls", [(2, 2, 2), (3, 2, 2), (0, 1, 0), (1, 3, 1)])
def test_queue_lengths(recorder, capsys, errors, outputs, calls):
    GZV.opts.set_extra_verbose(True)
    h = queued_holder(errors, outputs)
    e, o = list(h.current_parent_d[0]), list(h.dendrite_outs[0])
    inner = (h.current_parent_d[0], h.dendrite_outs[0])

    assert MZX.apply_zx_grads(owner(h)) is None

    assert [(v is h, a is e[k], b is o[k]) for k, (v, a, b) in enumerate(recorder)] == \
        [(True, True, True)] * calls
    assert h.current_parent_d[0] == e[calls:] and h.dendrite_outs[0] == o[calls:]
    assert h.current_parent_d[0] is inner[0] and h.dendrite_outs[0] is inner[1]
    expected = ["calling apply zx grads for lin", "with %d/%d tensors" % (errors, outputs)]
    for k in range(calls):
        expected += ["lin applied grads and clearing first tensor", "with %d tensors" % (errors - k)]
    assert lines(capsys) == expected


@pytest.mark.parametrize("device", ["missing", None])
def test_skip_without_device(recorder, capsys, device):
    GZV.opts.set_extra_verbose(True)
    h = queued_holder(2, 2)
    if device == "missing":
        del h.device
    else:
        h.device = None
    MZX.apply_zx_grads(self=owner(h))
    assert lines(capsys) == ["skipping zx batch for lin"]
    assert recorder == [] and len(h.current_parent_d[0]) == 2 and len(h.dendrite_outs[0]) == 2


def test_only_holder_zero_is_drained(recorder):
    h0, h1 = queued_holder(1, 1), queued_holder(1, 1)
    MZX.apply_zx_grads(types.SimpleNamespace(dendrite_values=[h0, h1]))
    assert [v for v, _, _ in recorder] == [h0]
    assert len(h1.current_parent_d[0]) == 1 and len(h1.dendrite_outs[0]) == 1


def test_hook_chosen_once_per_call(monkeypatch):
    seen = []
    monkeypatch.setattr(MZX, "calculate_and_backwards_dendrite_loss",
                        lambda v: seen.append("default"))

    def first(values):
        seen.append("first")
        MZX.dendrite_loss_fn = lambda v: seen.append("second")

    MZX.dendrite_loss_fn = first
    MZX.apply_zx_grads(owner(queued_holder(3, 3)))
    assert seen == ["first"] * 3
    MZX.apply_zx_grads(owner(queued_holder(1, 1)))
    assert seen[3:] == ["second"]
    MZX.dendrite_loss_fn = None
    MZX.apply_zx_grads(owner(queued_holder(2, 2)))
    assert seen[4:] == ["default", "default"]


def test_raising_hook_leaves_the_failing_pair_queued():
    h = queued_holder(3, 3)
    e, o = list(h.current_parent_d[0]), list(h.dendrite_outs[0])
    calls = []

    def hook(values):
        calls.append(1)
        if len(calls) == 2:
            raise ValueError("hook failed")

    MZX.dendrite_loss_fn = hook
    with pytest.raises(ValueError, match="hook failed"):
        MZX.apply_zx_grads(owner(h))
    assert h.current_parent_d[0] == e[1:] and h.dendrite_outs[0] == o[1:]


# ---- the default per-pair step on a real candidate ----

def candidate_pair(seed=0):
    torch.manual_seed(seed)
    layer = nn.Linear(4, 5)
    x = torch.randn(6, 4)
    err = torch.randn(6, 5) * 0.1
    return layer, x, err


@pytest.mark.parametrize("running", [False, True])
def test_real_gradient_through_the_candidate(running):
    GZV.opts.set_running_average_zx(running)
    GZV.opts.set_initial_correlation_batches(2)
    layer, x, err = candidate_pair()
    twin_layer = copy.deepcopy(layer)
    holder = ref.randomize(ref.make_holder(), "prev_dendrite_candidate_correlation",
                           "parents_average_d_vector", "prev_dendrite_candidate_average")
    twin = copy.deepcopy(holder)
    expected_cov = (holder.prev_dendrite_candidate_correlation.clone() if running else None)
    expected_centre = holder.parents_average_d_vector.clone() if running else err.mean([0])

    out = torch.tanh(layer(x))
    out.retain_grad()
    at_backward = []
    out.register_hook(lambda g: at_backward.append(holder.initialized.item()))
    holder.device = 0
    holder.current_parent_d[0].append(err)
    holder.dendrite_outs[0].append(out)

    MZX.apply_zx_grads(owner(holder))

    twin_out = torch.tanh(twin_layer(x))
    twin_out.retain_grad()
    ref.calculate_and_backwards(twin, err, twin_out)
    if not running:
        expected_cov = ref.get_current_covariance(out, err, [0], [1, -1])
    assert torch.equal(out.grad, -expected_cov.sign() * (err - expected_centre))
    assert torch.equal(out.grad, twin_out.grad)
    assert torch.equal(layer.weight.grad, twin_layer.weight.grad)
    assert torch.equal(layer.bias.grad, twin_layer.bias.grad)
    assert at_backward == [0.0] and holder.initialized.item() == 1.0
    for name in STATS:
        assert ref.close(getattr(holder, name), getattr(twin, name)), name
    assert holder.current_parent_d == [[]] and holder.dendrite_outs == [[]]


@pytest.mark.parametrize("setting", ["correlations_by_mean", "normalized_covariance",
                                     "running_average_zx", None])
def test_settings_changed_during_backward_apply_to_the_statistics(setting):
    layer, x, err = candidate_pair()
    twin_layer = copy.deepcopy(layer)
    holder = ref.randomize(ref.make_holder(), "parents_average_d_vector",
                           "prev_dendrite_candidate_average")
    twin = copy.deepcopy(holder)

    def flip(grad):
        if setting is not None:
            name = "set_" + setting
            getattr(GZV.opts, name)(not getattr(GZV.opts, "get_" + setting)())

    out = layer(x)
    out.register_hook(flip)
    holder.device = 0
    holder.current_parent_d[0].append(err)
    holder.dendrite_outs[0].append(out)
    MZX.apply_zx_grads(owner(holder))
    GZV.opts.reset()
    twin_out = twin_layer(x)
    twin_out.register_hook(flip)
    ref.calculate_and_backwards(twin, err, twin_out)
    for name in STATS + ["current_batch_pearson"]:
        assert ref.close(getattr(holder, name), getattr(twin, name)), name


def test_several_pairs_each_see_the_statistics_of_the_previous(monkeypatch):
    GZV.opts.set_running_average_zx(True)
    layer, x, _ = candidate_pair()
    twin_layer = copy.deepcopy(layer)
    holder = ref.randomize(ref.make_holder(), "prev_dendrite_candidate_correlation")
    twin = copy.deepcopy(holder)
    errors = [torch.randn(6, 5) for _ in range(3)]
    holder.device = 0
    for e in errors:
        holder.current_parent_d[0].append(e)
        holder.dendrite_outs[0].append(layer(x))
    MZX.apply_zx_grads(owner(holder))
    for e in errors:
        ref.calculate_and_backwards(twin, e, twin_layer(x))
    assert torch.equal(layer.weight.grad, twin_layer.weight.grad)
    for name in STATS:
        assert ref.close(getattr(holder, name), getattr(twin, name)), name


@pytest.mark.parametrize("running,expected", [
    (False, ["cov grad=True", "backward", "cov grad=False", "stats grad=False"]),
    (True, ["backward", "cov grad=False", "stats grad=False"])])
def test_steps_go_through_module_globals(monkeypatch, running, expected):
    GZV.opts.set_running_average_zx(running)
    layer, x, err = candidate_pair()
    holder = ref.make_holder()
    holder.device = 0
    holder.current_parent_d[0].append(err)
    out = layer(x)
    holder.dendrite_outs[0].append(out)
    order, inputs = [], []
    real_cov = MZX.get_current_covariance

    def cov(dendrite_outs, new_neuron_error, math_tuple, view_tuple, values=None):
        order.append("cov grad=%s" % torch.is_grad_enabled())
        inputs.append((dendrite_outs.detach().clone(), new_neuron_error.clone()))
        assert values is holder and (math_tuple, view_tuple) == ([0], [1, -1])
        return real_cov(dendrite_outs, new_neuron_error, math_tuple, view_tuple, values=values)

    def stats(*args):
        order.append("stats grad=%s" % torch.is_grad_enabled())
        assert args[3] is holder and args[4] == [0] and args[5] == 6

    monkeypatch.setattr(MZX, "get_current_covariance", cov)
    monkeypatch.setattr(MZX, "update_running_averages", stats)
    out.register_hook(lambda g: order.append("backward"))
    MZX.apply_zx_grads(owner(holder))
    assert order == expected
    for outs, error in inputs:
        assert torch.equal(outs, out.detach()) and torch.equal(error, err)


def test_get_cc_loss_result():
    GZV.opts.set_correlations_by_mean(True)
    layer, x, err = candidate_pair()
    holder = ref.make_holder()
    twin = copy.deepcopy(holder)
    holder.device = 0
    out = layer(x)
    holder.current_parent_d[0].append(err)
    holder.dendrite_outs[0].append(out)

    loss, update_data = MZX.get_cc_loss(dendrite_values=holder)
    want_loss, want_data = ref.get_cc_loss(twin, err, out)

    assert loss.dim() == 0 and loss.requires_grad and torch.equal(loss, want_loss)
    assert isinstance(update_data, tuple) and len(update_data) == 7
    new_err, outs, element_loss, values, math_tuple, full_mult, view_tuple = update_data
    assert values is holder and (math_tuple, full_mult, view_tuple) == ([0], 6, [1, -1])
    for got, want, source in [(new_err, want_data[0], err), (outs, want_data[1], out),
                              (element_loss, want_data[2], None)]:
        assert torch.equal(got, want) and not got.requires_grad
        if source is not None:
            assert got.data_ptr() != source.data_ptr()
    assert torch.equal(loss, element_loss.sum())
    assert ref.close(holder.current_batch_pearson, twin.current_batch_pearson)
    assert len(holder.current_parent_d[0]) == 1 and len(holder.dendrite_outs[0]) == 1


def test_replaced_get_cc_loss_feeds_backward_and_statistics(monkeypatch):
    holder = ref.make_holder()
    w = torch.ones(3, requires_grad=True)
    err, outs = torch.randn(6, 5), torch.randn(6, 5)
    seen = []
    monkeypatch.setattr(MZX, "get_cc_loss",
                        lambda v: ((w * 2).sum(), (err, outs, "loss", v, [0], 6, [1, -1])))
    monkeypatch.setattr(MZX, "update_running_averages", lambda *a: seen.append(a))
    MZX.calculate_and_backwards_dendrite_loss(holder)
    assert torch.equal(w.grad, torch.full((3,), 2.0))
    assert len(seen) == 1 and seen[0][2] == "loss"
    assert seen[0][0] is err and seen[0][1] is outs and seen[0][3] is holder
    assert torch.equal(seen[0][6], ref.get_current_covariance(outs, err, [0], [1, -1]))
    monkeypatch.setattr(MZX, "get_cc_loss", lambda v: ((w * 2).sum(), (err, outs)))
    with pytest.raises(ValueError):
        MZX.calculate_and_backwards_dendrite_loss(holder)
    assert torch.equal(w.grad, torch.full((3,), 4.0))    # the backward ran before the unpacking


def test_backward_failures_reach_the_caller_with_their_type():
    holder = ref.make_holder()
    holder.device = 0
    holder.current_parent_d[0].append(torch.randn(6, 5))
    holder.dendrite_outs[0].append(torch.randn(6, 5))
    with pytest.raises(RuntimeError, match="does not require grad"):
        MZX.apply_zx_grads(owner(holder))
    assert len(holder.current_parent_d[0]) == 1 and len(holder.dendrite_outs[0]) == 1

    layer, x, err = candidate_pair()
    out = layer(x)

    def hook(grad):
        raise ValueError("hook in backward failed")

    out.register_hook(hook)
    holder.current_parent_d[0][0] = err
    holder.dendrite_outs[0][0] = out
    with pytest.raises(ValueError, match="hook in backward failed"):
        MZX.apply_zx_grads(owner(holder))
    assert holder.initialized.item() == 0.0


def test_argument_counts():
    with pytest.raises(TypeError):
        MZX.apply_zx_grads()
    with pytest.raises(TypeError):
        MZX.get_cc_loss(1, 2)
    with pytest.raises(TypeError):
        MZX.calculate_and_backwards_dendrite_loss()


# ---- several candidates handed in turn, as the base package's schedule does ----

def test_two_candidates_handed_in_turn_both_learn():
    GZV.zvn_tracker.member_vars["mode"] = "p"
    GZV.opts.set_global_candidates(2)
    GZV.opts.set_initial_correlation_batches(2)
    torch.manual_seed(3)
    target = nn.Linear(4, 5)
    candidates = [nn.Linear(4, 5) for _ in range(2)]
    start = [c.weight.detach().clone() for c in candidates]
    holders = [ref.make_holder(name="lin%d" % i) for i in range(2)]
    optim = torch.optim.SGD([p for c in candidates for p in c.parameters()], lr=0.05)
    for _ in range(30):
        x = torch.randn(8, 4)
        for c, h in zip(candidates, holders):
            h.dendrite_outs[0].append(torch.tanh(c(x)))
        net_out = target(x)
        net_out.register_hook(lambda g: MZX.filter_backward_zx(g, holders))
        ((net_out - x.sum(1, keepdim=True) ** 2) ** 2).mean().backward()
        for h in holders:
            MZX.apply_zx_grads(owner(h))
        optim.step()
        for h in holders:
            MZX.apply_zx_zero(owner(h))
            assert h.current_parent_d == [[]] and h.dendrite_outs == [[]]
        optim.zero_grad()
    for c, w0, h in zip(candidates, start, holders):
        assert not torch.equal(c.weight, w0)
        assert h.initialized.item() == 2.0
        assert h.prev_dendrite_candidate_correlation.abs().sum() > 0


@pytest.mark.filterwarnings("ignore:Anomaly Detection has been enabled")
@pytest.mark.parametrize("context", ["saved tensor hooks", "anomaly mode", None])
def test_the_loss_graph_is_built_where_something_can_see_it(context):
    """Saved-tensor hooks see the loss's saved tensors; every case ends as the plain step."""
    layer, x, err = candidate_pair()
    twin_layer = copy.deepcopy(layer)
    holder, twin = ref.make_holder(), ref.make_holder()
    holder.device = 0
    holder.current_parent_d[0].append(err)
    holder.dendrite_outs[0].append(torch.tanh(layer(x)))
    packed = []

    def pack(t):
        packed.append(t.shape)
        return t

    if context == "saved tensor hooks":
        scope = torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t)
    elif context == "anomaly mode":
        scope = torch.autograd.detect_anomaly(check_nan=False)
    else:
        scope = torch.enable_grad()
    with scope:
        MZX.apply_zx_grads(owner(holder))
    assert bool(packed) == (context == "saved tensor hooks")
    ref.calculate_and_backwards(twin, err, torch.tanh(twin_layer(x)))
    assert torch.equal(layer.weight.grad, twin_layer.weight.grad)
    for name in STATS:
        assert ref.close(getattr(holder, name), getattr(twin, name)), name


@pytest.mark.parametrize("running", [False, True])
def test_a_replaced_averaging_function_gets_private_copies(monkeypatch, running):
    GZV.opts.set_running_average_zx(running)
    layer, x, err = candidate_pair()
    holder = ref.randomize(ref.make_holder(), "prev_dendrite_candidate_correlation",
                           "parents_average_d_vector")
    out = torch.tanh(layer(x))
    holder.device = 0
    holder.current_parent_d[0].append(err)
    holder.dendrite_outs[0].append(out)
    seen = []
    monkeypatch.setattr(MZX, "update_saved_values_averages_initial",
                        lambda *args: seen.append(args))
    if running:
        sign = holder.prev_dendrite_candidate_correlation.sign().view(1, -1)
        centre = holder.parents_average_d_vector.clone().view(1, -1)
    else:
        sign = ref.get_current_covariance(out, err, [0], [1, -1]).sign().view(1, -1)
        centre = err.mean([0]).view(1, -1)
    MZX.apply_zx_grads(owner(holder))
    [(values, outs, cov, loss, error, math_tuple)] = seen
    assert values is holder and math_tuple == [0]
    assert torch.equal(outs, out.detach()) and torch.equal(error, err)
    assert torch.equal(loss, ((-out.detach()) * sign) * (err - centre))
    for t, source in [(outs, out), (error, err)]:
        assert not t.requires_grad and t.data_ptr() != source.data_ptr()


def test_candidates_sharing_an_error_see_its_changes():
    """The error's statistics are shared only while the error is unchanged."""
    layers = [candidate_pair() for _ in range(2)]
    grad = layers[0][2]
    holders = [ref.make_holder() for _ in layers]
    twins = copy.deepcopy(holders)
    for (layer, x, _), holder in zip(layers, holders):
        holder.device = 0
        holder.current_parent_d[0].append(grad.detach())
        holder.dendrite_outs[0].append(torch.tanh(layer(x)))
    for (layer, x, _), holder, twin, scale in zip(layers, holders, twins, [1.0, -3.0]):
        if scale != 1.0:
            grad.mul_(scale)   # in place, between the candidates' steps
        twin_layer = copy.deepcopy(layer)
        MZX.apply_zx_grads(owner(holder))
        ref.calculate_and_backwards(twin, grad.clone(), torch.tanh(twin_layer(x)))
        assert torch.equal(layer.weight.grad, twin_layer.weight.grad)
        for name in STATS + ["current_batch_pearson"]:
            assert ref.close(getattr(holder, name), getattr(twin, name)), name
