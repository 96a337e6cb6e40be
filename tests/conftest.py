import os
import subprocess
import sys

import pytest
import torch

import yolo_env  # noqa: F401  (before anything imports ultralytics)

from zorvane import globals_zorvane as GZV
from zorvex import modules_zvx as MZX

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def one_thread():
    """Small tensors: one thread is fastest, and steadiest on a busy machine."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture(autouse=True)
def fresh_state():
    """Every test starts from default settings, tracker mode "n" and no hooks."""
    saved_skip = MZX.NON_LIVE_SKIP_VALUES
    GZV.opts.reset()
    GZV.zvn_tracker.member_vars["mode"] = "n"
    torch.manual_seed(0)
    yield
    GZV.opts.reset()
    GZV.zvn_tracker.member_vars["mode"] = "n"
    MZX.dendrite_loss_fn = None
    MZX.NON_LIVE_SKIP_VALUES = saved_skip


@pytest.fixture
def fresh_tracker():
    """The global tracker reset, with its default optimizer class and no schedule class."""
    tracker = GZV.zvn_tracker
    tracker.reset()
    tracker.set_optimizer(torch.optim.Adam)
    tracker.set_scheduler(None)
    yield tracker
    tracker.reset()
    tracker.set_optimizer(torch.optim.Adam)
    tracker.set_scheduler(None)


class Logger:
    """Stands in for ultralytics' LOGGER: keeps the info lines."""

    def __init__(self):
        self.lines = []

    def info(self, text):
        self.lines.append(text)


@pytest.fixture
def logger(monkeypatch):
    """The integration module's LOGGER replaced by a Logger."""
    from zorvex.integrations import yolo
    log = Logger()
    monkeypatch.setattr(yolo, "LOGGER", log)
    return log


def run_python(code, env=None, args=()):
    """Run code in a fresh interpreter (with ``args`` as sys.argv[1:]); returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=full_env, cwd=ROOT, timeout=120)
