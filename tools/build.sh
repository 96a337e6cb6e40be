#!/usr/bin/env bash
# Builds the extension modules in place (incremental through ninja and ccache)
# and makes sure the stand-in base package and zorvex are installed in .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
if ! command -v ccache >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    (apt-get update -qq && apt-get install -y -qq ccache) >/dev/null 2>&1 || true
fi
if [ -x /usr/lib/ccache/g++ ]; then export CXX=/usr/lib/ccache/g++; fi
cores=$(nproc)
export MAX_JOBS=${MAX_JOBS:-$(( cores < 8 ? cores : 8 ))}
export CCACHE_BASEDIR="$PWD"
# Path of the installed copy of a package, looked up away from this folder.
where() { (cd / && "$OLDPWD/$PY" -c "import importlib.util as u, os; s = u.find_spec('$1'); print(os.path.realpath(os.path.dirname(s.origin)) if s else '')" 2>/dev/null) || true; }
if [ "$(where zorvane)" != "$(realpath base/zorvane)" ]; then
    $PY -m pip install -q --no-build-isolation --no-deps -e base
fi
if [ "$(where zorvex)" != "$(realpath zorvex)" ]; then
    $PY -m pip install -q --no-build-isolation --no-deps -e . > /dev/null
fi
# In-place build: a no-op when nothing changed.
mkdir -p build
if ! $PY setup.py -q build_ext --inplace > build/build.log 2>&1; then
    grep -E 'error|Error' build/build.log | head -40 || tail -40 build/build.log
    echo "build failed; full log in build/build.log" >&2
    exit 1
fi
test -n "$(ls zorvex/modules_zvx*.so 2>/dev/null)"
