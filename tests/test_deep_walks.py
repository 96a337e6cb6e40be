"""Deep trees under a raised recursion limit end in RecursionError, not a crash."""
import pytest

from conftest import run_python

# Each walk runs in a thread with a 1 MB stack, so a few thousand levels reach
# the end of the C stack long before the raised recursion limit.
DEEP_WALKS = """
import contextlib, os, sys, threading
from torch import nn
from zorvex import bareload as BL, modules_zvx as MZX, utils_zvx as U
sys.setrecursionlimit(10 ** 6)

def chain(depth=3000):
    root = node = nn.Sequential()
    for _ in range(depth):
        node.append(nn.Sequential())
        node = node[0]
    return root

def nested_lists(depth=100000):
    value = []
    for _ in range(depth):
        value = [value]
    return value

def grad_report():
    # The per-level parameter scan would recurse through Python generators first.
    U.check_requires_grad = lambda module: False
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        U.debug_print_grad_modules(chain(), 0, "")

WALKS = {
    "refresh_net": lambda: BL.refresh_net(chain()),
    "killer_recursive": lambda: MZX.killer_recursive(nested_lists(), True),
    "debug_print_grad_modules": grad_report,
}

def run(name):
    try:
        WALKS[name]()
        print(name, "returned", flush=True)
    except RecursionError as e:
        print(name, "RecursionError:", e, flush=True)

threading.stack_size(1 << 20)
for name in WALKS:
    thread = threading.Thread(target=run, args=(name,))
    thread.start()
    thread.join()
"""


@pytest.fixture(scope="module")
def deep_walks():
    result = run_python(DEEP_WALKS)
    outcomes = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    return result, outcomes


@pytest.mark.parametrize("walk, where", [
    ("refresh_net", "while refreshing a network"),
    ("killer_recursive", "in killer_recursive"),
    ("debug_print_grad_modules", "in debug_print_grad_modules"),
])
def test_deep_tree_under_a_raised_recursion_limit_raises_recursion_error(deep_walks, walk, where):
    result, outcomes = deep_walks
    assert walk in outcomes, f"exit {result.returncode}: {result.stderr[-2000:]}"
    assert outcomes[walk] == "RecursionError: maximum recursion depth exceeded " + where
