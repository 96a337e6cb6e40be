"""The threaded form under recursion, signals and Python modes: it behaves as
the sequential form does. Cases that would hang or exhaust the process when
they regress run in a child process with a timeout."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest
import torch
from torch import nn
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode

from zorvex import bareload as BL
from test_threaded_module import Block, linear_block, reference, run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(autouse=True)
def sequential_by_default():
    BL.doing_threading = False
    yield
    BL.doing_threading = False


def run_child(body, timeout=120):
    """Runs `body` in a fresh interpreter; returns (exit code, stdout, stderr)."""
    prelude = textwrap.dedent("""
        import os, signal, sys, threading, time
        import torch
        from torch import nn
        sys.path.insert(0, {tests!r})
        from test_threaded_module import Block, linear_block
        from zorvex import bareload as BL

        def task_count():
            return len(os.listdir("/proc/self/task"))

        class Sleeper(nn.Module):
            # A Python layer that blocks for a while, then answers like a Linear.
            def __init__(self, seconds):
                super().__init__()
                self.lin = nn.Linear(3, 4)
                self.seconds = seconds

            def forward(self, x):
                time.sleep(self.seconds)
                return self.lin(x)
    """).format(tests=os.path.join(ROOT, "tests"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "base")]),
               YOLO_OFFLINE="true")
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(body)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr[-3000:]


# ---------------------------------------------------------------- recursion

def frames_left():
    """How many more Python calls this thread can make before RecursionError."""
    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n
    return down(0)


def at_depth(levels, fn):
    return fn() if levels == 0 else at_depth(levels - 1, fn)


class Recurser(nn.Module):
    """A Python layer that needs `frames` free levels of recursion."""

    def __init__(self, frames):
        super().__init__()
        self.lin = nn.Linear(3, 4)
        self.frames = frames

    def forward(self, x):
        at_depth(self.frames, lambda: None)
        return self.lin(x)


@pytest.mark.parametrize("threaded", [False, True])
@pytest.mark.parametrize("frames, fails", [(20, False), (400, True)])
def test_layers_share_the_callers_recursion_limit(threaded, frames, fails):
    # The forward starts about 150 levels below the limit.
    block = Block([Recurser(frames), nn.Linear(3, 4), Recurser(frames)])
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(2, 3)
    BL.doing_threading = threaded
    call = lambda: module(x)
    if fails:
        with pytest.raises(RecursionError):
            at_depth(frames_left() - 150, call)
    else:
        torch.testing.assert_close(at_depth(frames_left() - 150, call), reference(block, x))


def test_block_reaching_itself_raises_recursion_error_without_piling_up_threads():
    code, out, err = run_child("""
        m = nn.Sequential(BL.ZVNModulePyThread(linear_block(3)))
        m[0].layer_array[0] = m[0]
        x = torch.randn(2, 3)
        for threaded in (False, True, True):
            BL.doing_threading = threaded
            before = task_count()
            try:
                m(x)
                print("no error")
            except RecursionError:
                print("RecursionError", task_count() - before)
        m[0].layer_array[0] = nn.Linear(3, 4)
        print("after", tuple(m(x).shape))
    """)
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0] == "RecursionError 0"
    for line in lines[1:3]:
        word, grown = line.split()
        assert word == "RecursionError"
        assert int(grown) <= 3 * (1 + torch.get_num_threads())  # one block's workers at most
    assert lines[3] == "after (2, 4)"


# ---------------------------------------------------------------- signals

def test_ctrl_c_reaches_the_waiting_caller_while_a_layer_blocks():
    code, out, err = run_child("""
        block = Block([Sleeper(5.0), nn.Linear(3, 4), nn.Linear(3, 4)])
        m = BL.ZVNModulePyThread(block)
        x = torch.randn(2, 3)
        for threaded in (False, True):
            BL.doing_threading = threaded
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            start = time.monotonic()
            try:
                m(x)
                print("finished", threaded)
            except KeyboardInterrupt:
                print("interrupted", threaded, time.monotonic() - start)
        # The module works on at once, while the interrupted layer still sleeps.
        block.layer_array[0].seconds = 0.0
        print("again", tuple(m(x).shape))
    """)
    assert code == 0, err
    lines = out.splitlines()
    assert [line.split()[:2] for line in lines[:2]] == [["interrupted", "False"], ["interrupted", "True"]]
    for line in lines[:2]:
        assert float(line.split()[2]) < 3.0, out  # the layer alone blocks for 5 s
    assert lines[2] == "again (2, 4)"


def test_signal_handler_runs_during_a_threaded_forward_that_goes_on():
    # A handler that does not raise: the forward completes, as sequentially.
    code, out, err = run_child("""
        seen = []
        signal.signal(signal.SIGUSR1, lambda *a: seen.append(threading.get_ident()))
        block = Block([Sleeper(3.0), nn.Linear(3, 4), nn.Linear(3, 4)])
        m = BL.ZVNModulePyThread(block)
        x = torch.randn(2, 3)
        with torch.no_grad():
            expected = m(x)
            BL.doing_threading = True
            threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1)).start()
            got = m(x)
        print(torch.equal(got, expected), seen == [threading.get_ident()])
    """)
    assert code == 0, err
    assert out.split() == ["True", "True"]


def test_exit_after_an_interrupt_waits_for_the_layer_still_running():
    # As for a non-daemon thread: the interrupted layer ends before the
    # interpreter shuts down, even when the shutdown itself takes a while.
    code, out, err = run_child("""
        class Noisy(Sleeper):
            def forward(self, x):
                out = super().forward(x)
                os.write(1, b"layer done\\n")
                return out

        class SlowToFree:
            def __del__(self, sleep=time.sleep):
                sleep(1.5)

        sys.slow_to_free = SlowToFree()  # freed late in the shutdown
        m = BL.ZVNModulePyThread(Block([Noisy(3.0), nn.Linear(3, 4), nn.Linear(3, 4)]))
        BL.doing_threading = True
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            m(torch.randn(2, 3))
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """, timeout=60)
    assert (code, out.split("\n")[:2]) == (0, ["interrupted", "layer done"]), err


def test_forked_child_of_an_interrupted_call_exits():
    # The child has the parent's interrupted call but not its workers: its
    # exit must not wait for them.
    code, out, err = run_child("""
        m = BL.ZVNModulePyThread(Block([Sleeper(3.0), nn.Linear(3, 4), nn.Linear(3, 4)]))
        BL.doing_threading = True
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            m(torch.randn(2, 3))
        except KeyboardInterrupt:
            pass
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # runs the exit hooks
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print("child exited", os.waitstatus_to_exitcode(status), flush=True)
                break
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
            print("child hung", flush=True)
    """, timeout=90)
    assert code == 0, err
    assert "child exited 0" in out.splitlines(), out


# ---------------------------------------------------------------- modes

class CountingFunctionMode(TorchFunctionMode):
    def __init__(self):
        super().__init__()
        self.threads = set()

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.threads.add(threading.get_ident())
        return func(*args, **(kwargs or {}))


class CountingDispatchMode(TorchDispatchMode):
    def __init__(self):
        super().__init__()
        self.threads = set()

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.threads.add(threading.get_ident())
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize("mode_class", [CountingFunctionMode, CountingDispatchMode])
@pytest.mark.parametrize("python_layer", [False, True])
def test_python_modes_run_the_block_on_the_calling_thread(mode_class, python_layer):
    block = linear_block(4, processors=True, python_layer=python_layer)
    module = BL.ZVNModulePyThread(block)
    x = torch.randn(2, 3)
    with torch.no_grad():
        expected = reference(block, x)
        with mode_class() as mode:
            got = run(module, x, True)
    torch.testing.assert_close(got, expected)
    assert mode.threads == {threading.get_ident()}
    if python_layer:
        assert {seen[0] for seen in block.layer_array[0].seen} == {threading.get_ident()}


def test_fake_tensor_mode_with_real_inputs():
    from torch._subclasses.fake_tensor import FakeTensorMode

    module = BL.ZVNModulePyThread(linear_block(3, processors=True, python_layer=True))
    with FakeTensorMode(allow_non_fake_inputs=True):
        x = torch.randn(5, 3)
        shapes = [tuple(run(module, x, threaded).shape) for threaded in (False, True)]
    assert shapes == [(5, 4), (5, 4)]


# ---------------------------------------------------------------- planning

@pytest.mark.parametrize("threaded", [False, True])
@pytest.mark.parametrize("attr, value", [
    ("stride", (2 ** 70, 1)),
    ("dilation", (1, 2 ** 64)),
    ("padding", (2 ** 63, 0)),
    ("groups", 2 ** 70),
])
def test_conv_argument_beyond_int64_fails_as_the_layer_does(threaded, attr, value):
    layers = [nn.Conv2d(4, 4, 3) for _ in range(3)]
    for layer in layers:
        setattr(layer, attr, value)
    x = torch.randn(1, 4, 6, 6)
    with pytest.raises(Exception) as own:
        layers[0](x)
    module = BL.ZVNModulePyThread(Block(layers, view=(1, -1, 1, 1)))
    with pytest.raises(type(own.value)) as got:
        run(module, x, threaded)
    # torch's text may go on with a C++ backtrace, which differs by caller
    assert str(got.value).splitlines()[0] == str(own.value).splitlines()[0]
