#!/usr/bin/env bash
# Sets up this clone's .venv.
#
# The pinned dependencies (requirements-dev.txt) are installed once per machine
# into a cached environment outside the clone, keyed on the pins and the
# interpreter. .venv is a small environment of this clone only: a .pth file in
# it puts this clone's root (zorvex), its base/ (zorvane) and the cached
# environment's packages on the path, in that order. Nothing in the cached
# environment points at any clone.
#
# PYTHON selects the interpreter (default python3); CPython 3.11 and 3.12 are
# supported, e.g. PYTHON=python3.12 make test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PY=${PYTHON:-python3}
# Line 1: sys.version (part of the cache key, as it always was); line 2: the check.
if ! info=$("$PY" -c 'import sys; print(sys.version); print(sys.implementation.name, "%d.%d" % sys.version_info[:2])' 2>/dev/null); then
    echo "ensure-venv: cannot run the interpreter '$PY'; set PYTHON to a CPython 3.11 or 3.12" >&2
    exit 1
fi
version=$(sed -n 1p <<<"$info")
read -r impl xy <<<"$(sed -n 2p <<<"$info")"
if [ "$impl" != cpython ] || { [ "$xy" != 3.11 ] && [ "$xy" != 3.12 ]; }; then
    echo "ensure-venv: zorvex needs CPython 3.11 or 3.12, but $PY is $impl $xy;" \
         "select one with PYTHON=, e.g. PYTHON=python3.12 make test" >&2
    exit 1
fi
key=$( { cat requirements-dev.txt; printf '%s\n' "$version"; } | sha256sum | cut -c1-16)
cache=${ZORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorvex}
venv="$cache/venv-$key"
if [ ! -f "$venv/.complete" ]; then
    mkdir -p "$cache"
    # One creator at a time per environment (two clones set up together).
    exec 9>"$cache/.lock-$key"
    if command -v flock >/dev/null 2>&1; then flock 9; fi
    if [ ! -f "$venv/.complete" ]; then
        echo "creating environment $venv (first set-up on this machine: downloads and installs" \
             "the pinned packages, several GB)"
        rm -rf "$venv"
        "$PY" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --upgrade 'pip==26.0.1' || true
        "$venv/bin/python" -m pip install -q -r requirements-dev.txt
        touch "$venv/.complete"
    fi
    exec 9>&-
fi
site="$venv/lib/python$xy/site-packages"
pth=$(printf '%s\n' "$root" "$root/base" "$site")

# The clone's own environment; made again when the interpreter changed or .venv
# is still the link to the cached environment that older set-ups made.
if [ -L .venv ]; then rm -f .venv; fi
if [ ! -f .venv/pyvenv.cfg ] || [ ! -x .venv/bin/python ] \
        || ! grep -qxF "$version" .venv/zorvex-interpreter 2>/dev/null; then
    rm -rf -- .venv
    "$PY" -m venv --without-pip .venv
    printf '%s\n' "$version" > .venv/zorvex-interpreter
fi
own=".venv/lib/python$xy/site-packages/zorvex-clone.pth"
if [ "$(cat "$own" 2>/dev/null)" != "$pth" ]; then
    printf '%s\n' "$pth" > "$own"
fi
# Read by tools/build.sh.
if [ "$(cat .venv/zorvex-site 2>/dev/null)" != "$site" ]; then
    printf '%s\n' "$site" > .venv/zorvex-site
fi
