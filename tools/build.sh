#!/usr/bin/env bash
# Builds the extension modules in place (ninja; ccache when it is installed).
# Returns at once when no source, header, build file, compiler setting,
# interpreter or torch changed since the last good build and every module
# built then is still there.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
if [ ! -x "$PY" ] || [ ! -f .venv/zorvex-site ]; then
    echo "build.sh: no environment in .venv; run tools/ensure-venv.sh (make env) first" >&2
    exit 1
fi
site=$(cat .venv/zorvex-site)
mkdir -p build
read -r tag interpreter <<<"$("$PY" -I -S -c 'import sys; print(sys.implementation.cache_tag, sys.version.split()[0])')"
stamp="build/stamp.$tag"
inputs=$( {
    find csrc -type f | LC_ALL=C sort | xargs sha256sum
    sha256sum setup.py pyproject.toml tools/build.sh
    cat "$site/torch/version.py" 2>/dev/null || true
    printf '%s\n' "$interpreter" "$site" "CXX=${CXX:-}" "CFLAGS=${CFLAGS:-}" \
        "CXXFLAGS=${CXXFLAGS:-}" "LDFLAGS=${LDFLAGS:-}"
    ${CXX:-c++} --version 2>/dev/null | head -1 || true
} | sha256sum | cut -c1-32)
if [ -f "$stamp" ] && [ "$(head -1 "$stamp")" = "$inputs" ]; then
    fresh=1
    while read -r so; do [ -f "$so" ] || fresh=0; done < <(tail -n +2 "$stamp")
    if [ "$fresh" = 1 ]; then exit 0; fi
fi
rm -f "$stamp"
# torch puts ccache in front of the compiler itself when ccache is on PATH.
cores=$(nproc)
export MAX_JOBS=${MAX_JOBS:-$(( cores < 8 ? cores : 8 ))}
export CCACHE_BASEDIR="$PWD"
# ninja from the pinned environment when the system has none.
export PATH="$PATH:$(dirname "$(dirname "$(dirname "$site")")")/bin"
if ! "$PY" setup.py -q build_ext --inplace > build/build.log 2>&1; then
    grep -E 'error|Error' build/build.log | head -40 || tail -40 build/build.log
    echo "build failed; full log in build/build.log" >&2
    exit 1
fi
if grep -q 'warning:' build/build.log; then
    grep 'warning:' build/build.log | head -20 >&2
    echo "build.sh: compiler warnings; full log in build/build.log" >&2
fi
{ echo "$inputs"; find zorvex -name "*.$tag-*.so" | LC_ALL=C sort; } > "$stamp"
