#!/usr/bin/env bash
# Measures the set-up as a new user meets it, on two fresh clones of this
# repository's HEAD in a temporary folder: CPU time of a fresh build with ccache
# off, wall time of a build with nothing changed, that each clone's .venv
# imports that clone's code, and that the first clone's next build compiles
# nothing. The cached environment should exist already (tools/ensure-venv.sh);
# PYTHON and MAX_JOBS are honoured as by the set-up.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TIMEFORMAT='%R %U %S'
for c in a b; do git clone -q "$src" "$work/$c"; done

cd "$work/a"
bash tools/ensure-venv.sh
read -r wall user sys <<<"$( { time CCACHE_DISABLE=1 bash tools/build.sh >/dev/null 2>&1; } 2>&1 )"
awk -v u="$user" -v s="$sys" -v w="$wall" -v j="${MAX_JOBS:-default}" 'BEGIN {
    printf "fresh build, ccache off: %.0f CPU s (%.0f user + %.0f sys), %.0f s wall, MAX_JOBS=%s\n",
           u + s, u, s, w, j }'
read -r wall _ <<<"$( { time make -s build >/dev/null 2>&1; } 2>&1 )"
echo "make build with nothing changed: $wall s wall"

cd "$work/b"
bash tools/ensure-venv.sh
bash tools/build.sh
for c in a b; do
    got=$(cd / && "$work/$c/.venv/bin/python" -c \
        'import zorvex, zorvane, zorvex.modules_zvx as m; print(m.__file__, zorvane.__file__)')
    for path in $got; do
        case $path in
            "$work/$c/"*) ;;
            *) echo "clone $c imports $path" >&2; exit 1 ;;
        esac
    done
    echo "clone $c imports its own code: ${got//$work\//}"
done

cd "$work/a"
make -s build
# setup.py itself, past the stamp: ninja and the linker must find nothing to do.
.venv/bin/python setup.py -q build_ext --inplace > build/forced.log 2>&1
compiled=$(grep -c '^\[[0-9]*/[0-9]*\]' build/forced.log || true)
echo "clone a rebuilt after clone b: $compiled files compiled"
