"""Runs every benchmark in this folder, one process each."""
import glob
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
status = 0
for path in sorted(glob.glob(os.path.join(here, "bench_*.py"))):
    print("==", os.path.basename(path), flush=True)
    status |= subprocess.call([sys.executable, path])
sys.exit(status)
