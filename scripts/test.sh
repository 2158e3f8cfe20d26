#!/usr/bin/env bash
# Sets up everything, then runs the GoogleTest suite of the plain C++ cores and the whole
# pytest suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S tests/native -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/native >/dev/null
ctest --test-dir build/native --output-on-failure
exec .venv/bin/python -m pytest -q "$@"
