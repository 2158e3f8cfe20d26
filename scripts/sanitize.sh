#!/usr/bin/env bash
# The kit built with AddressSanitizer and UndefinedBehaviorSanitizer (runtime at -O2, modules at -O0)
# into build/sanitize/ with a venv of its own, then the GoogleTests and pytest run with the sanitizer
# runtimes preloaded, in parallel as scripts/test.sh runs it (pytest-xdist). Every report goes to a
# file under build/sanitize/reports/ (per test and worker, children included); the summary groups
# those with a frame in src/ and exits non-zero if there is any.
#   scripts/sanitize.sh [pytest arguments]     e.g. scripts/sanitize.sh tests/runtime -x   (-n 0: one process)
# Reports are recoverable: one run shows them all. Suppressions: scripts/sanitize.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$(date +%s)
out=build/sanitize
reports=$out/reports

source scripts/python.sh
venv=$out/${venv#.}  # build/sanitize/venv for 3.12, build/sanitize/venv-3.13 for 3.13
[[ -x $venv/bin/python ]] || "$python" -m venv "$venv"
$venv/bin/python -m pip install -q --upgrade pip
source scripts/build_requirements.sh
install_build_requirements "$venv"

# vptr is left out: each module's classes have hidden visibility, so their type information differs
# between modules and the check would flag every call across them.
flags="-g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize=vptr -fsanitize-recover=all"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
echo "sanitize: building into $out"
CXXFLAGS="$flags" $venv/bin/python -m pip install -q --no-build-isolation \
  -C build-dir="$out/{wheel_tag}" -C cmake.build-type=Debug \
  -C cmake.define.NUVRA_RUNTIME_COMPILE_OPTIONS=-O2 -C cmake.define.NUVRA_PROTOC_PYTHON="$protoc_python" ".[test]"
PATH="$root/$venv/bin:$PATH" cmake -S tests/native -B $out/native -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 $flags" >/dev/null
PATH="$root/$venv/bin:$PATH" cmake --build $out/native >/dev/null
echo "sanitize: built in $(( $(date +%s) - start ))s"

# Every interpreter of the venv points libubsan's reports at NUVRA_UBSAN_LOG as it starts.
site=$($venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
cp scripts/sanitize_child.py "$site/nuvra_sanitize_child.py"
echo "import nuvra_sanitize_child" >"$site/nuvra_sanitize_child.pth"

rm -rf "$reports"
mkdir -p "$reports/gtest" "$reports/between"
printf 'gtest\tGoogleTest native_tests\nbetween\t(outside any test: collection, fixtures of the session, exit)\n' >"$reports/tests.tsv"
# Leaks are not looked for: CPython keeps much of what it allocates until exit, by design.
asan="detect_leaks=0:halt_on_error=0:abort_on_error=0:detect_stack_use_after_return=0:allocator_may_return_null=1"
ubsan="print_stacktrace=1:halt_on_error=0:suppressions=$root/scripts/sanitize.supp"
# libubsan beside libasan writes to stderr whatever its log_path says: kept with ASan's files.
ASAN_OPTIONS="$asan:log_path=$root/$reports/gtest/report" UBSAN_OPTIONS="$ubsan" \
  $out/native/native_tests --gtest_brief=1 2>"$reports/gtest/stderr" || echo "sanitize: GoogleTests failed"

preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
# A worker per CPU, and no more than one per 2 GiB available: under ASan a worker with its services
# and children takes about twice what it takes in scripts/test.sh. A -n of the caller's own wins.
source scripts/workers.sh
read -r workers described <<<"$(pytest_workers 2)"
echo "sanitize: pytest with $workers $described"
status=0
NUVRA_SANITIZER_LOGS="$root/$reports" NUVRA_UBSAN_LOG="$root/$reports/between/report" LD_PRELOAD="$preload" \
  ASAN_OPTIONS="$asan:log_path=$root/$reports/between/report" \
  UBSAN_OPTIONS="$ubsan:log_path=$root/$reports/between/report" \
  PATH="$root/$venv/bin:$PATH" \
  $venv/bin/python -m pytest -q -rs -p sanitizer_reports -n "$workers" "$@" 2>&1 | tee "$out/pytest.log" || status=$?

# Children whose runtime ignored the log path reported on stderr: pytest shows what failing tests printed.
grep -E "runtime error:|ERROR: AddressSanitizer" "$out/pytest.log" >"$reports/between/stderr" || true
echo "sanitize: pytest exit $status; finished in $(( $(date +%s) - start ))s"
summary=0
$venv/bin/python scripts/sanitize_summary.py "$reports" "$out/pytest.log" || summary=$?
exit $(( summary != 0 ? summary : (status != 0 ? 1 : 0) ))
