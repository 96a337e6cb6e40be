#!/usr/bin/env bash
# Creates (once) the pinned virtual environment in a cache folder outside the
# clone, keyed on requirements-dev.txt and the interpreter, and links it as .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
key=$( { cat requirements-dev.txt; "$PY" -c 'import sys; print(sys.version)'; } | sha256sum | cut -c1-16)
cache=${ZORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorvex}
venv="$cache/venv-$key"
if [ ! -f "$venv/.complete" ]; then
    echo "creating environment $venv"
    rm -rf "$venv"
    mkdir -p "$cache"
    "$PY" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade 'pip==26.0.1' || true
    "$venv/bin/python" -m pip install -q -r requirements-dev.txt
    touch "$venv/.complete"
fi
ln -sfn "$venv" .venv
