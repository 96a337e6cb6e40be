"""The threaded inference module: construction, both forward paths, workers."""
import copy
import os
import signal
import io
import pickle
import threading

import pytest
import torch
from torch import nn

from zorvane import globals_zorvane as GZV
from zorvex import bareload as BL


@pytest.fixture(autouse=True)
def sequential_by_default():
    BL.doing_threading = False
    yield
    BL.doing_threading = False


class Block:
    """What the threaded module reads from a blockwise layer."""

    def __init__(self, layers, processors=None, skip_rows=True, view=(1, -1), width=4):
        n = len(layers)
        self.layer_array = nn.Sequential(*layers)
        self.processor_array = list(processors) if processors else [None] * n
        self.node_index = torch.tensor(1)
        self.module_id = torch.arange(5)
        self.num_cycles = torch.zeros(1)
        self.view_tuple = torch.tensor(list(view))
        if skip_rows is True:
            self.skip_weights = nn.Parameter(torch.randn(n, n + 1, width))
        elif skip_rows is not None:
            self.skip_weights = nn.Parameter(torch.randn(skip_rows, n + 1, width))


class Shift:
    """Main-layer processor: pre scales the main output, post shifts the result."""

    def __init__(self, scale, shift):
        self.scale, self.shift = scale, shift

    def pre(self, x):
        return x * self.scale

    def post(self, x):
        return x + self.shift


class BranchShift(Shift):
    """Branch processor: pre scales the block inputs and hands back (args, kwargs)."""

    def pre(self, *args, **kwargs):
        return tuple(a * self.scale for a in args), dict(kwargs)


class Doubler(nn.Module):
    """A Python layer (its forward is Python code)."""

    def __init__(self, width=4):
        super().__init__()
        self.lin = nn.Linear(3, width)
        self.seen = []

    def forward(self, x):
        self.seen.append((threading.get_ident(), torch.is_grad_enabled(), torch.is_inference_mode_enabled()))
        return 2 * self.lin(x)


class Failing(nn.Module):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    def forward(self, x):
        raise self.exc


def reference(block, *args, **kwargs):
    """The block output as the documented formula gives it."""
    layers = list(block.layer_array)
    procs = block.processor_array
    n = len(layers)
    outs = []
    for c in range(n - 1):
        a, k = args, kwargs
        if procs[c] is not None:
            a, k = procs[c].pre(*args, **kwargs)
        out = layers[c](*a, **k)
        outs.append(procs[c].post(out) if procs[c] is not None else out)
    main = layers[-1].forward(*args, **kwargs)
    outs.append(procs[-1].pre(main) if procs[-1] is not None else main)
    rows = getattr(block, "skip_weights", None)
    weighted = n >= 2 and rows is not None and len(rows) >= 2
    cur = None
    for o in range(n):
        cur = outs[o]
        if weighted:
            for i in range(o):
                cur = cur + rows[1:][o - 1][i, :].view(block.view_tuple.tolist()) * outs[i]
            if o < n - 1:
                cur = GZV.opts.get_zvn_forward_function()(cur)
        outs[o] = cur
    if procs[-1] is not None:
        cur = procs[-1].post(cur)
    return cur


def run(module, x, threaded):
    BL.doing_threading = threaded
    try:
        return module(x)
    finally:
        BL.doing_threading = False


def linear_block(n, processors=False, python_layer=False):
    layers = [nn.Linear(3, 4) for _ in range(n)]
    if python_layer:
        layers[0] = Doubler()
    procs = None
    if processors:
        procs = [BranchShift(0.5 + c, 0.1 * c) if c % 2 == 0 else None for c in range(n - 1)]
        procs.append(Shift(1.5, -0.2))
    return Block(layers, procs)


GRAD_MODES = {
    "train": lambda: torch.enable_grad(),
    "no_grad": lambda: torch.no_grad(),
    "inference": lambda: torch.inference_mode(),
}


@pytest.mark.parametrize("n", [1, 2, 3, 5])
@pytest.mark.parametrize("processors", [False, True])
@pytest.mark.parametrize("python_layer", [False, True])
@pytest.mark.parametrize("mode", sorted(GRAD_MODES))
def test_threaded_equals_sequential_and_formula(n, processors, python_layer, mode):
    block = linear_block(n, processors, python_layer)
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(6, 3)
    with GRAD_MODES[mode]():
        seq = run(module, x, False)
        thr = run(module, x, True)
        expected = reference(block, x)
    assert torch.equal(seq, thr)
    torch.testing.assert_close(seq, expected.detach() if mode == "train" else expected)
    if mode == "train":
        assert thr.grad_fn is not None
        grads = []
        for threaded in (False, True):
            module.zero_grad()
            run(module, x, threaded).sum().backward()
            grads.append([p.grad.clone() for p in module.parameters()])
        for g_seq, g_thr in zip(*grads):
            assert torch.equal(g_seq, g_thr)
    else:
        assert thr.grad_fn is None and not thr.requires_grad
        assert thr.is_inference() == (mode == "inference")


def test_no_graph_and_grad_state_inside_workers():
    block = linear_block(3, python_layer=True)
    module = BL.ZVNModulePyThread(block)
    with torch.no_grad():
        out = run(module, torch.randn(2, 3), True)
    ident, grad_on, inference = block.layer_array[0].seen[-1]
    assert ident != threading.get_ident()
    assert not grad_on and not inference
    assert out.grad_fn is None
    with torch.inference_mode():
        run(module, torch.randn(2, 3), True)
    assert block.layer_array[0].seen[-1][1:] == (False, True)


def test_autocast_reaches_workers():
    block = linear_block(3, python_layer=True)
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(4, 3)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        seq = run(module, x, False)
        thr = run(module, x, True)
    assert seq.dtype == thr.dtype
    assert torch.equal(seq, thr)


@pytest.mark.parametrize("value, threaded", [(True, True), (1, True), ("yes", True),
                                             (False, False), (0, False), (None, False)])
def test_doing_threading_is_read_at_each_call(value, threaded):
    block = linear_block(2, python_layer=True)
    module = BL.ZVNModulePyThread(block)
    seen = block.layer_array[0].seen
    module(torch.randn(1, 3))
    assert seen[-1][0] == threading.get_ident()
    BL.doing_threading = value
    module(torch.randn(1, 3))
    assert (seen[-1][0] != threading.get_ident()) == threaded


@pytest.mark.parametrize("threaded", [False, True])
@pytest.mark.parametrize("failing, expected", [
    ({0: ValueError("branch")}, ValueError),
    ({2: KeyError("main")}, KeyError),
    ({0: LookupError("first"), 1: ZeroDivisionError("second")}, LookupError),
    ({1: ZeroDivisionError("second"), 2: KeyError("main")}, ZeroDivisionError),
])
def test_failing_layer_raises_its_own_exception(threaded, failing, expected):
    layers = [nn.Linear(3, 4) for _ in range(3)]
    for c, exc in failing.items():
        layers[c] = Failing(exc)
    module = BL.ZVNModulePyThread(Block(layers))
    with pytest.raises(expected) as info:
        run(module, torch.randn(2, 3), threaded)
    assert type(info.value) is expected
    # the module works again once the layer does
    for c in failing:
        module.layer_array[c] = nn.Linear(3, 4)
    assert run(module, torch.randn(2, 3), threaded).shape == (2, 4)


@pytest.mark.parametrize("threaded", [False, True])
def test_native_layer_error_is_torch_error(threaded):
    module = BL.ZVNModulePyThread(linear_block(3))
    with pytest.raises(RuntimeError, match="shapes cannot be multiplied"):
        run(module, torch.randn(2, 5), threaded)


@pytest.mark.parametrize("threaded", [False, True])
def test_processor_parts(threaded):
    class ListPre:
        def pre(self, *args, **kwargs):
            return [args[0] + 1], {}

        def post(self, x):
            return x

    class NonePre(ListPre):
        def pre(self, *args, **kwargs):
            return args, None

    class ThreeParts(ListPre):
        def pre(self, *args, **kwargs):
            return args, {}, 1

    block = Block([nn.Linear(3, 4), nn.Linear(3, 4)], [ListPre(), None])
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(2, 3)
    torch.testing.assert_close(run(module, x, threaded), reference(block, x))
    block.processor_array[0] = NonePre()
    with pytest.raises(TypeError, match="must be a mapping"):
        run(module, x, threaded)
    block.processor_array[0] = ThreeParts()
    with pytest.raises(ValueError, match="too many values to unpack"):
        run(module, x, threaded)


@pytest.mark.parametrize("threaded", [False, True])
@pytest.mark.parametrize("conv", [
    dict(padding=1),
    dict(padding="same", dilation=2),
    dict(stride=2, padding=0, groups=2),
    dict(padding=1, padding_mode="reflect"),
])
def test_conv_block(threaded, conv):
    torch.manual_seed(1)
    layers = [nn.Conv2d(4, 6, 3, **conv) for _ in range(3)]
    block = Block(layers, view=(1, -1, 1, 1), width=6)
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(2, 4, 7, 7)
    with torch.no_grad():
        torch.testing.assert_close(run(module, x, threaded), reference(block, x))


@pytest.mark.parametrize("threaded", [False, True])
def test_hooks_run_on_branches_only(threaded):
    block = linear_block(3)
    calls = []
    for c, layer in enumerate(block.layer_array):
        layer.register_forward_hook(lambda mod, inp, out, c=c: calls.append(c))
    module = BL.ZVNModulePyThread(block)
    run(module, torch.randn(2, 3), threaded)
    assert sorted(calls) == [0, 1]


@pytest.mark.parametrize("threaded", [False, True])
def test_global_forward_hook_runs_on_branches(threaded):
    calls = []
    handle = nn.modules.module.register_module_forward_hook(lambda mod, inp, out: calls.append(mod))
    try:
        block = linear_block(3)
        run(BL.ZVNModulePyThread(block), torch.randn(2, 3), threaded)
    finally:
        handle.remove()
    assert {id(m) for m in calls} >= {id(block.layer_array[0]), id(block.layer_array[1])}
    assert id(block.layer_array[2]) not in {id(m) for m in calls}


@pytest.mark.parametrize("threaded", [False, True])
def test_activation_getter_called_per_output(threaded):
    calls = []

    def act(x):
        calls.append(1)
        return torch.sigmoid(x)

    GZV.opts.set_zvn_forward_function(act)
    block = linear_block(4)
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(2, 3)
    first = run(module, x, threaded)
    assert len(calls) == 3
    GZV.opts.set_zvn_forward_function(torch.relu)
    assert not torch.allclose(run(module, x, threaded), first)
    torch.testing.assert_close(run(module, x, threaded), reference(block, x))


@pytest.mark.parametrize("skip_rows", [None, 0, 1])
@pytest.mark.parametrize("threaded", [False, True])
def test_without_cascade_rows_branches_run_but_do_not_count(skip_rows, threaded):
    block = linear_block(3, python_layer=True)
    if skip_rows is None:
        del block.skip_weights
    else:
        block.skip_weights = nn.Parameter(torch.randn(skip_rows, 4, 4))
    calls = []
    GZV.opts.set_zvn_forward_function(lambda x: calls.append(1) or x)
    module = BL.ZVNModulePyThread(block)
    assert not hasattr(module, "skip_weights")
    x = torch.randn(2, 3)
    out = run(module, x, threaded)
    assert torch.equal(out, block.layer_array[2](x))
    assert len(block.layer_array[0].seen) == 1 and calls == []


def test_one_layer_block_runs_main_processor():
    proc = Shift(3.0, 1.0)
    block = Block([nn.Linear(3, 4)], [proc], skip_rows=None)
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(2, 3)
    expected = block.layer_array[0](x) * 3.0 + 1.0
    for threaded in (False, True):
        torch.testing.assert_close(run(module, x, threaded), expected)


def test_construction_takes_over_the_block():
    block = linear_block(3, processors=True)
    module = BL.ZVNModulePyThread(original_module=block)
    assert module.layer_array is block.layer_array
    assert module.processor_array is block.processor_array
    assert module.num_cycles is block.num_cycles and module.view_tuple is block.view_tuple
    for name in ("node_index", "module_id"):
        assert getattr(module, name) is not getattr(block, name)
        assert torch.equal(getattr(module, name), getattr(block, name))
    assert list(module._buffers) == ["skip_weights", "node_index", "module_id", "num_cycles", "view_tuple"]
    assert list(module._parameters) == [] and list(module._modules) == ["layer_array"]
    with pytest.raises(TypeError):
        BL.ZVNModulePyThread()
    missing = linear_block(2)
    del missing.view_tuple
    with pytest.raises(AttributeError):
        BL.ZVNModulePyThread(missing)


def test_skip_weights_is_a_detached_buffer_over_the_block_rows():
    block = linear_block(3)
    module = BL.ZVNModulePyThread(block)
    sw = module.skip_weights
    assert sw.is_leaf and not sw.requires_grad
    assert "skip_weights" in module.state_dict()
    assert "skip_weights" not in dict(module.named_parameters())
    assert torch.equal(sw, block.skip_weights[1:])
    with torch.no_grad():
        block.skip_weights[1, 0, 0] = 42.0
    assert sw[0, 0, 0].item() == 42.0
    assert sum(p.numel() for p in module.parameters()) == sum(
        p.numel() for p in block.layer_array.parameters())


@pytest.mark.parametrize("threaded", [False, True])
def test_copies_pickles_and_dtype_moves(threaded):
    block = linear_block(3, processors=True, python_layer=True)
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(2, 3)
    expected = run(module, x, threaded)
    clone = copy.deepcopy(module)
    assert torch.equal(run(clone, x, threaded), expected)
    buf = io.BytesIO()
    torch.save(module, buf)
    buf.seek(0)
    loaded = torch.load(buf, weights_only=False)
    assert type(loaded) is BL.ZVNModulePyThread
    assert torch.equal(run(loaded, x, threaded), expected)
    assert torch.equal(run(pickle.loads(pickle.dumps(module)), x, threaded), expected)
    wide = copy.deepcopy(module).to(torch.float64)
    assert wide.skip_weights.dtype == torch.float64
    torch.testing.assert_close(run(wide, x.double(), threaded), expected.double())
    state = module.state_dict()
    fresh = BL.ZVNModulePyThread(linear_block(3, processors=True, python_layer=True))
    fresh.load_state_dict(state)
    fresh.processor_array[:] = module.processor_array
    assert torch.equal(run(fresh, x, threaded), expected)


@pytest.mark.filterwarnings("ignore::FutureWarning")
def test_trace_with_threading_on_records_the_computation():
    module = BL.ZVNModulePyThread(linear_block(3, processors=True))
    BL.doing_threading = True
    traced = torch.jit.trace(module, torch.randn(4, 3))
    other = torch.randn(4, 3)
    torch.testing.assert_close(traced(other), module(other))
    with torch.no_grad():
        traced = torch.jit.trace(module, torch.randn(4, 3))
        torch.testing.assert_close(traced(other), module(other))


@pytest.mark.parametrize("threaded", [False, True])
def test_step_methods(threaded):
    block = linear_block(3, processors=True)
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(2, 3)
    slots = [None, None, None]
    module.process_and_forward(1, slots, x)
    module.process_and_pre(slots, x)
    assert slots[0] is None
    torch.testing.assert_close(slots[1], block.layer_array[1](x))
    torch.testing.assert_close(slots[2], block.processor_array[2].pre(block.layer_array[2](x)))

    class Counting(BL.ZVNModulePyThread):
        def process_and_forward(self, *args, **kwargs):
            self.calls.append(args[0])
            return super().process_and_forward(*args, **kwargs)

    sub = Counting(block)
    sub.calls = []
    torch.testing.assert_close(run(sub, x, threaded), run(module, x, threaded))
    assert sorted(sub.calls) == [0, 1]


def test_keyword_inputs_reach_every_layer():
    class Keyed(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = nn.Linear(3, 4)

        def forward(self, x, scale=1.0):
            return self.lin(x) * scale

    block = Block([Keyed() for _ in range(3)])
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(2, 3)
    expected = reference(block, x, scale=2.0)
    for threaded in (False, True):
        BL.doing_threading = threaded
        torch.testing.assert_close(module(x, scale=2.0), expected)


def test_workers_follow_the_intra_op_thread_count():
    class Counting(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = nn.Linear(3, 4)
            self.seen = []

        def forward(self, x):
            self.seen.append(torch.get_num_threads())
            return self.lin(x)

    block = Block([Counting(), Counting(), nn.Linear(3, 4)])
    module = BL.ZVNModulePyThread(block)
    saved = torch.get_num_threads()
    try:
        for count in (2, 3, 1):
            torch.set_num_threads(count)
            run(module, torch.randn(2, 3), True)
    finally:
        torch.set_num_threads(saved)
    assert block.layer_array[0].seen == block.layer_array[1].seen == [2, 3, 1]


def test_nested_threaded_block_as_a_layer():
    inner = BL.ZVNModulePyThread(linear_block(3, python_layer=True))
    outer_block = Block([inner, nn.Linear(3, 4), nn.Linear(3, 4)])
    outer = BL.ZVNModulePyThread(outer_block)
    x = torch.randn(2, 3)
    with torch.no_grad():
        expected = run(outer, x, False)
        assert torch.equal(run(outer, x, True), expected)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_threaded_forward_in_a_forked_child():
    # A parent that set its thread count and ran parallel kernels (as trainers
    # do): new threads of its forked child can fail in ATen's per-thread set-up.
    threads = torch.get_num_threads()
    torch.set_num_threads(2)
    a = torch.randn(512, 512)
    (a @ a).sum()  # the parent's intra-op pool is up, then resized
    torch.set_num_threads(3 if threads == 2 else threads)
    module = BL.ZVNModulePyThread(linear_block(3, python_layer=True))
    x = torch.randn(2, 3)
    with torch.no_grad():
        expected = run(module, x, True)
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # a child that hangs ends instead of blocking the run
        ok = False
        try:
            with torch.no_grad():
                ok = torch.equal(run(module, x, True), expected)
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (os.WIFSIGNALED(status) and os.WTERMSIG(status), os.WIFEXITED(status) and os.WEXITSTATUS(status))
