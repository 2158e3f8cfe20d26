#!/usr/bin/env bash
# Sets up everything, then runs the GoogleTest suite of the plain C++ cores (plain and under both
# sanitizers) and the whole pytest suite against the installed package, on CPython 3.12 (.venv) or
# the interpreter NUVRA_PYTHON names (its own venv: see scripts/python.sh). NUVRA_PYTEST_ONLY=1
# leaves out the GoogleTests, which no interpreter touches (CI runs them once, with 3.12).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python.sh
export PATH="$PWD/$venv/bin:$PATH" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
if [[ ${NUVRA_PYTEST_ONLY:-} != 1 ]]; then
  cmake -S tests/native -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/native >/dev/null
  ctest --test-dir build/native --output-on-failure
  # The same cores under AddressSanitizer and UndefinedBehaviorSanitizer: the first report fails the test.
  cmake -S tests/native -B build/native-sanitized -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all" >/dev/null
  cmake --build build/native-sanitized >/dev/null
  ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/native-sanitized --output-on-failure
fi
# pytest in parallel (pytest-xdist, scripts/workers.sh). A -n of the caller's own comes later on the
# command line and wins (-n 0 runs everything in one process).
source scripts/workers.sh
read -r workers described <<<"$(pytest_workers 1)"
echo "pytest on CPython $version ($venv): $workers $described"
exec "$venv/bin/python" -m pytest -q -n "$workers" "$@"
