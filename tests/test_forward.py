import textwrap
import types

import pytest
import torch
from torch import nn

from conftest import run_python
from zorvane import globals_zorvane as GZV
from zorvex import modules_zvx as MZX

RUNAWAY_TAIL = [
    "This will cause a memory leak unless it is a recurrent layer.",
    None,
    "If this is coming up before a memory leak that happens anywhere other than the first batch of "
    "an epoch you NEED to debug this.",
    "Check the Memory Leak section of the debugging MD file.",
    "If this is just being printed but there is not a memory leak you can set "
    "GZV.opts.set_debugging_memory_leak(False)",
    "If you don't have any recurrent layers you can also clear this by in a more memory efficient "
    "way by setting GZV.opts.set_no_backward_workaround(True)",
    "If you set GZV.opts.set_no_backward_workaround(True) and it causes a IndexError: list index out "
    "of range error, that means you do have a recurrent layer",
    "If this comes up just once or twice and not every single batch you are likely using",
    "a library or method that sometime does forwards and backwards without optimizer.step()",
    "In this cases we now handle this properly and you can just set GZV.opts.set_debugging_memory_leak(False)",
]


def runaway_lines(name, outs, errors):
    stacked = "Dendrite outs and neuron errors are currently stacked (%d/%d) times" % (outs, errors)
    return ["%s is in backwards graph multiple times." % name] + [
        stacked if line is None else line for line in RUNAWAY_TAIL]


def make_holder(name):
    return types.SimpleNamespace(layer_name=name, dendrite_outs=[[], []], current_parent_d=[[], []])


class Dendrites(nn.Module):
    """The attributes of a dendrite module that the candidate pass reads."""

    def __init__(self, candidates, weights=(), name="dm"):
        super().__init__()
        self.mode = "p"
        self.name = name
        self.candidate_module = nn.ModuleList(candidates)
        self.candidate_processors = []
        self.num_dendrites = len(weights[0]) if weights else 0
        self.dendrites_to_candidates = nn.ParameterList(
            [nn.Parameter(torch.tensor(w, dtype=torch.float32)) for w in weights])
        self.dendrite_values = [make_holder("h%d" % k) for k in range(len(candidates))]


class Recorder(nn.Module):
    """Returns a fixed value (or its first input) and records what it was given."""

    def __init__(self, value=None):
        super().__init__()
        self.value = value
        self.calls = []
        self.moves = []

    def to(self, *args, **kwargs):
        self.moves.append(args)
        return super().to(*args, **kwargs)

    def forward(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.value if self.value is not None else args[0]


class Processor:
    def __init__(self, scale=2.0, shift=1.0):
        self.scale, self.shift = scale, shift

    def pre_d(self, *args, **kwargs):
        return tuple(a * self.scale for a in args), kwargs

    def post_d(self, out):
        return out + self.shift


def lines(capsys):
    out = capsys.readouterr().out
    return out.split("\n")[:-1] if out else []


@pytest.fixture
def p_mode():
    GZV.zvn_tracker.member_vars["mode"] = "p"
    GZV.opts.set_zvn_forward_function(lambda t: t * 2)


# ---- gating ----

@pytest.mark.parametrize("tracker, module, candidates", [
    ("n", "p", 1), ("p", "n", 1), ("n", "n", 1), ("p", "p", 0)])
def test_outside_p_mode_nothing_runs(tracker, module, candidates):
    GZV.zvn_tracker.member_vars["mode"] = tracker
    GZV.opts.set_global_candidates(candidates)
    rec = Recorder()
    dm = Dendrites([rec])
    dm.mode = module
    installed = [torch.ones(2, 2, requires_grad=True)]
    first = installed[0]
    assert MZX.forward_candidates(dm, [1, -1], installed, torch.ones(2, 2)) == ({}, {}, {})
    assert rec.calls == [] and rec.moves == [] and installed[0] is first
    assert dm.dendrite_values[0].dendrite_outs == [[], []]


def test_module_mode_is_read_only_after_the_tracker():
    reads = []

    class Watched(Dendrites):
        @property
        def mode(self):
            reads.append(GZV.zvn_tracker.member_vars["mode"])
            return "p"

        @mode.setter
        def mode(self, value):
            pass

    dm = Watched([Recorder()])
    MZX.forward_candidates(dm, [1, -1], [], torch.ones(1, 1))
    assert reads == []
    GZV.zvn_tracker.member_vars["mode"] = "p"
    MZX.forward_candidates(dm, [1, -1], [], torch.ones(1, 1))
    assert reads == ["p"]


def test_tracker_is_read_again_for_every_candidate(p_mode):
    class Switch(Recorder):
        def forward(self, *args, **kwargs):
            GZV.zvn_tracker.member_vars["mode"] = "n"
            return super().forward(*args, **kwargs)

    later = Recorder()
    dm = Dendrites([Switch(), later])
    GZV.opts.set_global_candidates(2)
    outs, nonlinear, copies = MZX.forward_candidates(dm, [1, -1], [], torch.ones(1, 2))
    assert list(outs) == list(nonlinear) == list(copies) == [0] and later.calls == []


# ---- cascade arithmetic ----

@pytest.mark.parametrize("view, x, weights, installed, expected", [
    # linear: [batch, neurons]
    ([1, -1], [[1., 2.], [3., 4.]], [[10., 20.], [1., 2.]],
     [[[1., 1.], [2., 2.]], [[1., 0.], [0., 1.]]], [[12., 22.], [23., 46.]]),
    # conv: [batch, channels, h, w], one weight per channel
    ([1, -1, 1, 1], [[[[1., 2.], [3., 4.]], [[5., 6.], [7., 8.]]]], [[10., 100.]],
     [[[[[1., 1.], [1., 1.]], [[1., 2.], [1., 2.]]]]],
     [[[[11., 12.], [13., 14.]], [[105., 206.], [107., 208.]]]]),
    # [1]: weight rows used without a reshape
    ([1], [1., 2.], [[10., 20.]], [[1., 2.]], [11., 42.]),
])
def test_cascade_arithmetic(p_mode, view, x, weights, installed, expected):
    dm = Dendrites([Recorder()], weights=[weights])
    installed = [torch.tensor(o) for o in installed]
    outs, nonlinear, copies = MZX.forward_candidates(dm, view, installed, torch.tensor(x))
    assert torch.equal(outs[0], torch.tensor(expected))
    assert torch.equal(nonlinear[0], torch.tensor(expected) * 2)
    assert torch.equal(copies[0], nonlinear[0]) and copies[0].data_ptr() != nonlinear[0].data_ptr()
    assert not copies[0].requires_grad and nonlinear[0].requires_grad
    assert dm.dendrite_values[0].dendrite_outs[0] == [nonlinear[0]]
    assert dm.dendrite_values[0].dendrite_outs[0][0] is nonlinear[0]


def test_cascade_matches_the_plain_rendering_bit_for_bit():
    torch.manual_seed(3)
    dm = types.SimpleNamespace(num_dendrites=3, dendrites_to_candidates=[torch.randn(3, 5)] * 2)
    base, outs = torch.randn(4, 5, 6, 6), [torch.randn(4, 5, 6, 6) for _ in range(3)]
    view = [1, -1, 1, 1]
    got = MZX.add_dendrite_inputs(dm, 1, base, outs, view, torch.device("cpu"))
    want = base
    for k in range(3):
        want = want.to("cpu") + dm.dendrites_to_candidates[1][k, :].view(view).to("cpu") * outs[k]
    assert torch.equal(got, want)


def test_tuple_view_is_not_the_flat_case():
    dm = types.SimpleNamespace(num_dendrites=1, dendrites_to_candidates=[torch.ones(1, 2)])
    args = (dm, 0, torch.ones(2), [torch.ones(2)])
    assert torch.equal(MZX.add_dendrite_inputs(*args, [1], torch.device("cpu")), torch.full((2,), 2.0))
    with pytest.raises(RuntimeError):
        MZX.add_dendrite_inputs(*args, (1,), torch.device("cpu"))


def test_add_dendrite_inputs_without_dendrites_returns_its_argument():
    dm = types.SimpleNamespace(num_dendrites=0, dendrites_to_candidates=None)
    base = torch.ones(2)
    assert MZX.add_dendrite_inputs(dendrite_module=dm, i=0, candidate_outs=base, outs=[],
                                   view_tuple=[1, -1], device=None) is base
    with pytest.raises(TypeError):
        MZX.add_dendrite_inputs(dm, 0, base, [], [1, -1])


def test_without_installed_dendrites_the_candidate_result_is_kept(p_mode):
    result = torch.ones(1, 2, dtype=torch.float64)
    dm = Dendrites([Recorder(result)])
    dm.eval()
    outs, nonlinear, copies = MZX.forward_candidates(dm, [1, -1], [], torch.zeros(1, 3))
    assert outs[0] is result and torch.equal(nonlinear[0], result * 2)


def test_processors_adapt_input_and_output_per_candidate(p_mode):
    GZV.opts.set_global_candidates(2)
    recs = [Recorder(), Recorder()]
    dm = Dendrites(recs)
    dm.candidate_processors = [Processor(2.0, 1.0), Processor(3.0, 10.0)]
    x = torch.ones(1, 2)
    outs, _, _ = MZX.forward_candidates(dm, [1, -1], [], x)
    assert torch.equal(recs[0].calls[0][0][0], x * 2) and torch.equal(recs[1].calls[0][0][0], x * 3)
    assert torch.equal(outs[0], x * 2 + 1) and torch.equal(outs[1], x * 3 + 10)


# ---- isolation ----

@pytest.mark.parametrize("graph_mode", [True, False])
def test_isolation_decides_whether_inputs_get_gradients(p_mode, graph_mode):
    GZV.opts.set_candidate_graph_mode(graph_mode)
    lin = nn.Linear(3, 2)
    dm = Dendrites([lin], weights=[[[0.5, 0.25]]])
    x = torch.randn(4, 3, requires_grad=True)
    installed_out = torch.randn(4, 2, requires_grad=True)
    installed = [installed_out]
    caller_kwargs = {}
    outs, nonlinear, _ = MZX.forward_candidates(dm, [1, -1], installed, x, **caller_kwargs)
    nonlinear[0].sum().backward()
    assert lin.weight.grad is not None and dm.dendrites_to_candidates[0].grad is not None
    if graph_mode:
        assert x.grad is None and installed_out.grad is None
        assert installed[0] is not installed_out and not installed[0].requires_grad
    else:
        assert x.grad is not None and installed_out.grad is not None and installed[0] is installed_out


def test_keyword_inputs_are_isolated_and_the_callers_mapping_kept(p_mode):
    rec = Recorder(torch.ones(1, 2))
    dm = Dendrites([rec])
    t = torch.ones(1, 2, requires_grad=True)
    caller = {"h": t}
    MZX.forward_candidates(dm, [1, -1], [], **caller)
    assert caller["h"] is t
    seen = rec.calls[0][1]["h"]
    assert seen is not t and not seen.requires_grad and torch.equal(seen, t)


def test_module_globals_are_used(p_mode, monkeypatch):
    GZV.opts.set_global_candidates(2)
    original = MZX.killer_recursive
    seen, added, depth = [], [], [0]

    def spy(structure, killing):
        depth[0] += 1
        try:
            result = original(structure, killing)
        finally:
            depth[0] -= 1
        if depth[0] == 0:
            seen.append((structure, result[0]))
        return result

    def add(dendrite_module, i, candidate_outs, outs, view_tuple, device):
        added.append((i, outs))
        return candidate_outs + 100

    monkeypatch.setattr(MZX, "killer_recursive", spy)
    monkeypatch.setattr(MZX, "add_dendrite_inputs", add)
    dm = Dendrites([Recorder(), Recorder()])
    installed = (torch.ones(1, 2),)
    outs, _, _ = MZX.forward_candidates(dm, [1, -1], installed, torch.zeros(1, 2))
    assert torch.equal(outs[1], torch.full((1, 2), 100.0))
    # per candidate: args, kwargs, installed outputs; the second candidate isolates the
    # first candidate's copy of the installed outputs
    assert len(seen) == 6 and seen[2][0] is installed and seen[5][0] is seen[2][1]
    assert added[0][1] is seen[2][1] and added[1][1] is seen[5][1] and [a[0] for a in added] == [0, 1]


# ---- devices ----

def test_device_comes_from_keywords_when_positionals_hold_none(p_mode):
    rec = Recorder(torch.ones(1, 2))
    dm = Dendrites([rec])
    MZX.forward_candidates(dm, [1, -1], [], 3, "x", h=torch.zeros(1))
    assert rec.moves == [(torch.device("cpu"),)]
    assert len(dm.dendrite_values[0].dendrite_outs[0]) == 1


def test_no_tensor_input_fails_in_training_only(p_mode):
    dm = Dendrites([Recorder(torch.ones(1, 2))])
    dm.eval()
    outs, nonlinear, copies = MZX.forward_candidates(dm, [1, -1], [], 3)
    assert torch.equal(copies[0], torch.full((1, 2), 2.0))
    dm.train()
    with pytest.raises(AttributeError):
        MZX.forward_candidates(dm, [1, -1], [], 3)


# ---- queueing ----

@pytest.mark.parametrize("training, learn, queued", [
    (True, True, 1), (True, False, 0), (False, True, 0), (False, False, 0)])
def test_queueing_needs_training_and_learn_mode(p_mode, training, learn, queued):
    GZV.opts.set_dendrite_learn_mode(learn)
    GZV.opts.set_global_candidates(2)
    dm = Dendrites([nn.Linear(2, 2), nn.Linear(2, 2)])
    dm.train(training)
    outs, nonlinear, copies = MZX.forward_candidates(dm, [1, -1], [], torch.ones(3, 2))
    assert list(outs) == list(nonlinear) == list(copies) == [0, 1]
    for k, h in enumerate(dm.dendrite_values):
        assert len(h.dendrite_outs[0]) == queued and h.dendrite_outs[1] == []
        if queued:
            assert h.dendrite_outs[0][0] is nonlinear[k] and nonlinear[k].grad_fn is not None
        assert copies[k].grad_fn is None and torch.equal(copies[k], nonlinear[k])


def test_extra_verbose_announces_each_append(p_mode, capsys):
    GZV.opts.set_extra_verbose(True)
    GZV.opts.set_global_candidates(2)
    dm = Dendrites([Recorder(), Recorder()])
    MZX.forward_candidates(dm, [1, -1], [], torch.ones(1, 2))
    assert lines(capsys) == ["h0 appending dendrite_outs", "h1 appending dendrite_outs"]


@pytest.mark.parametrize("learn, verbose, before, after, printed", [
    (True, True, 2, 2, ["h0 clearing values in workaround"]),
    (True, False, 1, 1, []),
    (False, True, 2, 1, ["h0 clearing values in workaround"]),
    (True, True, 0, 1, []),
])
def test_workaround_drops_the_newest_output(p_mode, capsys, learn, verbose, before, after, printed):
    GZV.opts.set_debugging_memory_leak(True)
    GZV.opts.set_no_backward_workaround(True)
    GZV.opts.set_dendrite_learn_mode(learn)
    GZV.opts.set_verbose(verbose)
    dm = Dendrites([Recorder(torch.ones(1, 2))])
    old = [torch.full((1,), float(k)) for k in range(before)]
    queue = dm.dendrite_values[0].dendrite_outs[0]
    queue.extend(old)
    _, nonlinear, _ = MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    assert dm.dendrite_values[0].dendrite_outs[0] is queue and len(queue) == after
    kept = old[:-1] if before else []
    assert all(a is b for a, b in zip(queue, kept))
    if learn:
        assert queue[-1] is nonlinear[0]
    assert lines(capsys) == printed


def test_runaway_queue_lines(p_mode, capsys):
    GZV.opts.set_debugging_memory_leak(True)
    GZV.opts.set_global_candidates(3)
    dm = Dendrites([Recorder(torch.ones(1, 2)) for _ in range(3)], name="conv1")
    h0, h1, h2 = dm.dendrite_values
    h0.current_parent_d[0].extend([torch.zeros(1)] * 3)
    h0.current_parent_d[1].append(torch.zeros(1))
    h1.dendrite_outs[0].extend([torch.zeros(1)] * 2)
    h2.dendrite_outs[1].append(torch.zeros(1))
    MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    # holder 0 was empty, holder 1 was not (its line 3 counts holder 0 list 0), holder 2 only elsewhere
    assert lines(capsys) == runaway_lines("conv1", 1, 3)
    assert [len(h.dendrite_outs[0]) for h in (h0, h1, h2)] == [1, 3, 1]
    MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    # holder 0 has this call's own output by the time candidates 1 and 2 are checked
    assert lines(capsys) == runaway_lines("conv1", 1, 3) + runaway_lines("conv1", 2, 3) * 2


def test_runaway_check_needs_the_debugging_flag(p_mode, capsys):
    GZV.opts.set_no_backward_workaround(True)
    GZV.opts.set_verbose(True)
    dm = Dendrites([Recorder(torch.ones(1, 2))])
    dm.dendrite_values[0].dendrite_outs[0].append(torch.zeros(1))
    MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    assert len(dm.dendrite_values[0].dendrite_outs[0]) == 2 and lines(capsys) == []


# ---- getters ----

class Spy:
    def __init__(self, inner, log):
        self._inner, self._log = inner, log

    def __getattr__(self, name):
        attr = getattr(self._inner, name)
        if not name.startswith("get_"):
            return attr

        def call():
            self._log.append(name[4:])
            return attr()
        return call


@pytest.mark.parametrize("training, expected_per_candidate", [
    (True, ["candidate_graph_mode"] * 3 + [
        "zvn_forward_function", "debugging_memory_leak", "no_backward_workaround", "verbose",
        "dendrite_learn_mode", "extra_verbose", "extra_verbose", "verbose"]),
    (False, ["candidate_graph_mode"] * 3 + ["zvn_forward_function"]),
])
def test_getter_order_and_counts(p_mode, monkeypatch, training, expected_per_candidate):
    GZV.opts.set_global_candidates(2)
    GZV.opts.set_debugging_memory_leak(True)
    GZV.opts.set_no_backward_workaround(True)
    GZV.opts.set_verbose(True)
    dm = Dendrites([Recorder(torch.ones(1, 2)), Recorder(torch.ones(1, 2))])
    dm.train(training)
    for h in dm.dendrite_values:
        h.dendrite_outs[0].append(torch.zeros(1))
    log = []
    monkeypatch.setattr(GZV, "opts", Spy(GZV.opts, log))
    MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    assert log == ["global_candidates"] + expected_per_candidate * 2 + ["debugging_backwards_nan"]


def test_graph_mode_is_read_for_each_part(p_mode, monkeypatch):
    modes = iter([True, False, True])
    monkeypatch.setattr(GZV.opts, "get_candidate_graph_mode", lambda: next(modes), raising=False)
    rec = Recorder(torch.ones(1, 2))
    dm = Dendrites([rec])
    a, k, o = torch.ones(1), torch.ones(1), torch.ones(1)
    installed = [o]
    MZX.forward_candidates(dm, [1, -1], installed, a, k=k)
    args, kwargs = rec.calls[0]
    assert args[0] is not a and kwargs["k"] is k and installed[0] is not o


# ---- NaN and inf ----

@pytest.mark.parametrize("verbose, extra", [(True, False), (False, True)])
def test_nan_output_raises_after_it_was_queued(p_mode, capsys, verbose, extra):
    GZV.opts.set_verbose(verbose)
    GZV.opts.set_extra_verbose(extra)
    dm = Dendrites([Recorder(torch.tensor([[float("nan"), 1.0]]))])
    with pytest.raises(RuntimeError, match="^got candidate out nan$"):
        MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    assert len(dm.dendrite_values[0].dendrite_outs[0]) == 1
    assert lines(capsys)[-1] == "got candidate out nan"


def test_nan_output_passes_quietly_without_verbosity(p_mode, capsys):
    dm = Dendrites([Recorder(torch.tensor([[float("nan"), 1.0]]))])
    outs, _, _ = MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    assert torch.isnan(outs[0]).any() and capsys.readouterr().out == ""


@pytest.mark.parametrize("value", [float("inf"), float("nan")])
@pytest.mark.parametrize("training", [True, False])
def test_closing_scan_raises_after_all_candidates_ran(p_mode, capsys, value, training):
    GZV.opts.set_debugging_backwards_nan(True)
    GZV.opts.set_global_candidates(2)
    good = Recorder(torch.ones(1, 2))
    dm = Dendrites([Recorder(torch.tensor([[value, 1.0]])), good], name="fc")
    dm.train(training)
    with pytest.raises(RuntimeError) as info:
        MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    assert str(info.value) == "Got a NaN or inf in candidate outputs in layer fc"
    assert good.calls and [len(h.dendrite_outs[0]) for h in dm.dendrite_values] == [int(training)] * 2
    assert lines(capsys) == [
        "Got a NaN or inf in candidate outputs in layer fc",
        "Try using GZV.opts.set_candidate_grad_clipping(1.0) to prevent large candidate gradients"]


def test_closing_scan_with_finite_outputs_is_silent(p_mode, capsys):
    GZV.opts.set_debugging_backwards_nan(True)
    dm = Dendrites([Recorder(torch.ones(1, 2))])
    assert len(MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))[0]) == 1
    assert capsys.readouterr().out == ""


# ---- processor failures ----

SCRIPT = """
import types, torch
from torch import nn
from zorvane import globals_zorvane as GZV
from zorvex import modules_zvx as MZX
GZV.zvn_tracker.member_vars["mode"] = "p"

class Ok:
    def pre_d(self, *args, **kwargs):
        return args, kwargs
    def post_d(self, out):
        return out

class BadPre(Ok):
    def pre_d(self, *args, **kwargs):
        raise ValueError("bad pre") from KeyError("inner")

class Triple(Ok):
    def pre_d(self, *args, **kwargs):
        return args, kwargs, None

class BadPost(Ok):
    def post_d(self, out):
        raise ValueError("bad post")

def holder():
    return types.SimpleNamespace(layer_name="h", dendrite_outs=[[]], current_parent_d=[[]])

GZV.opts.set_global_candidates(2)
dm = types.SimpleNamespace(mode="p", name="layer3", training=True, num_dendrites=0,
                           candidate_module=[nn.Identity(), nn.Identity()],
                           dendrites_to_candidates=[], dendrite_values=[holder(), holder()],
                           candidate_processors=%s)
MZX.forward_candidates(dm, [1, -1], [], torch.ones(1, 2))
print("not reached")
"""

PRE_LINES = ["Your candidate pre_d processor for layer3 caused this error",
             "You must check how this is defined and ensure that it is properly",
             "accepting inputs to the ZVNModule and returning what will then be",
             "the input to the dendrite module"]
POST_LINES = ["Your post_d processor for layer3 caused this error",
              "You must check how this is defined and ensure that it is properly",
              "accepting outputs from the dendrite module and returning the",
              "single tensor to be combined with the neurons output tensor"]


@pytest.mark.parametrize("processors, expected, in_traceback", [
    ("[Ok(), BadPre()]", PRE_LINES, ["Traceback (most recent call last)", "KeyError: 'inner'",
                                     "direct cause", "in pre_d", "ValueError: bad pre"]),
    ("[Ok()]", PRE_LINES, ["IndexError"]),
    ("[Triple(), Ok()]", PRE_LINES, ["ValueError: too many values to unpack (expected 2)"]),
    ("[Ok(), BadPost()]", POST_LINES, ["Traceback (most recent call last)", "in post_d",
                                       "ValueError: bad post"]),
])
def test_processor_failure_ends_with_status_one(processors, expected, in_traceback):
    result = run_python(SCRIPT % processors)
    assert result.returncode == 1
    assert result.stdout.split("\n")[:-1] == expected
    for text in in_traceback:
        assert text in result.stderr


def test_processor_failure_is_an_interceptable_exit_keeping_earlier_appends(p_mode, capsys):
    class Bad(Processor):
        def pre_d(self, *args, **kwargs):
            raise ValueError("bad")

    GZV.opts.set_global_candidates(2)
    dm = Dendrites([Recorder(torch.ones(1, 2)), Recorder(torch.ones(1, 2))], name="L")
    dm.candidate_processors = [Processor(), Bad()]
    with pytest.raises(SystemExit) as info:
        MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    assert info.value.code == 1
    captured = capsys.readouterr()
    assert captured.out.split("\n")[0] == "Your candidate pre_d processor for L caused this error"
    assert "ValueError: bad" in captured.err
    assert [len(h.dendrite_outs[0]) for h in dm.dendrite_values] == [1, 0]


@pytest.mark.parametrize("where", ["pre_d", "post_d"])
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_non_ordinary_exceptions_pass_through(p_mode, capsys, where, exc):
    class Raising(Processor):
        pass

    def boom(*args, **kwargs):
        raise exc()

    processor = Raising()
    setattr(processor, where, boom)
    dm = Dendrites([Recorder(torch.ones(1, 2))])
    dm.candidate_processors = [processor]
    with pytest.raises(exc) as info:
        MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    assert type(info.value) is exc and info.value.args == ()
    assert capsys.readouterr().out == ""


def test_pre_d_without_keyword_mapping_fails_at_the_candidate_call(p_mode, capsys):
    class NoKwargs(Processor):
        def pre_d(self, *args, **kwargs):
            return args, None

    rec = Recorder(torch.ones(1, 2))
    dm = Dendrites([rec])
    dm.candidate_processors = [NoKwargs()]
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        MZX.forward_candidates(dm, [1, -1], [], torch.ones(1))
    assert rec.moves and not rec.calls and capsys.readouterr().out == ""


# ---- signature ----

def test_signature_and_docstring(p_mode):
    dm = Dendrites([Recorder(torch.ones(1, 2))])
    result = MZX.forward_candidates(dendrite_outs=[], view_tuple=[1, -1], dendrite_module=dm,
                                    x=torch.ones(1))
    assert len(result) == 3 and all(type(r) is dict for r in result)
    with pytest.raises(TypeError):
        MZX.forward_candidates(dm, [1, -1])
    assert MZX.forward_candidates.__doc__ == (
        "\n    This is the main forward function to process dendrite candidates\n    ")
    assert MZX.add_dendrite_inputs.__doc__ is None


# ---- with the base package's modules ----

def test_one_batch_pairs_outputs_with_errors_on_base_modules():
    from zorvane import modules_zorvane as MZV
    GZV.opts.set_global_candidates(2)
    neuron = MZV.ZVNNeuronModule(nn.Linear(3, 2), "fc")
    dm = neuron.dendrite_module
    dm.mode = "p"
    GZV.zvn_tracker.member_vars["mode"] = "p"
    x = torch.randn(5, 3, requires_grad=True)
    out = neuron.main_module(x)
    out.register_hook(lambda g: MZX.filter_backward_zx(g, dm.dendrite_values))
    _, nonlinear, _ = MZX.forward_candidates(dm, [1, -1], [], x)
    out.pow(2).sum().backward()
    for k, h in enumerate(dm.dendrite_values):
        assert h.dendrite_outs[0] == [nonlinear[k]] and h.device == 0
        assert torch.equal(h.current_parent_d[0][0], 2 * out.detach())
    assert x.grad is not None            # from the network loss only
    MZX.apply_zx_zero(types.SimpleNamespace(dendrite_values=[dm.dendrite_values[1]]))
    assert dm.dendrite_values[1].dendrite_outs[0] == [] and dm.dendrite_values[1].current_parent_d[0] == []
    assert len(dm.dendrite_values[0].dendrite_outs[0]) == 1


class ApplyRecorder(nn.Linear):
    """A layer whose _apply is its own: Module.to must reach it."""

    def __init__(self):
        super().__init__(2, 2)
        self.applied = 0

    def _apply(self, fn, recurse=True):
        self.applied += 1
        return super()._apply(fn, recurse)


class SeenTensor(torch.Tensor):
    """A tensor subclass that records the functions called on it."""
    seen = []

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(getattr(func, "__name__", str(func)))
        return super().__torch_function__(func, types, args, kwargs or {})


class SubclassBuffer(nn.Linear):
    def __init__(self):
        super().__init__(2, 2)
        self.register_buffer("marker", torch.zeros(1).as_subclass(SeenTensor))


@pytest.mark.parametrize("make, moved", [
    (lambda: nn.Sequential(ApplyRecorder()), lambda m: m[0].applied == 2),
    (lambda: nn.Sequential(nn.Linear(2, 2), SubclassBuffer()),
     lambda m: SeenTensor.seen.count("to") == 2),
])
def test_candidate_moves_reach_overrides_and_tensor_subclasses(p_mode, make, moved):
    SeenTensor.seen.clear()
    candidate = make()
    dm = Dendrites([candidate])
    for _ in range(2):
        MZX.forward_candidates(dm, [1, -1], [], torch.ones(3, 2))
    assert moved(candidate)
