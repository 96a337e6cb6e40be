"""The examples run as a user runs them, as scripts in a fresh interpreter."""
import os
import subprocess
import sys

from conftest import ROOT


def run_example(name, *args, timeout=600):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "base")]),
               YOLO_OFFLINE="true")
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", name), *args], env=env,
                          cwd=ROOT, capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.splitlines()


def test_demo_exports_and_reloads_its_network_exactly():
    lines = run_example("demo.py")
    assert any(line.startswith("with dendrites ") for line in lines)
    reloaded = [line for line in lines if line.strip().startswith("reloaded:")]
    assert len(reloaded) == 1 and reloaded[0].endswith("largest output difference 0.0e+00")


def test_detection_example_with_its_options_ships_its_final_model():
    lines = run_example("detect.py", "--epochs", "3", "--candidates", "2", "--imgsz", "64",
                        "--batch", "4", "--threads", "1")
    assert any(line.endswith("dendrites installed") for line in lines), lines
    assert ("  largest output difference to the final model: 0.0e+00 threading off, "
            "0.0e+00 threading on") in lines
    assert any(line.startswith("  ultralytics predict: ") for line in lines)
