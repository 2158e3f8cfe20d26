#!/usr/bin/env bash
# Coverage-guided fuzzing of the readers of outside bytes.
#   scripts/fuzz.sh [seconds] [-- libFuzzer options]   each native target (tests/fuzz/fuzz_*.cpp) for
#                                                      `seconds` (default 180), growing its corpus
#                                                      under tests/fuzz/corpus/<target>/
#   scripts/fuzz.sh --ci [seconds]                     each target on its committed corpus, which it
#                                                      leaves as it is (default 20 s)
#   scripts/fuzz.sh --merge                            shrinks each committed corpus to the inputs
#                                                      that add coverage (libFuzzer -merge=1)
#   scripts/fuzz.sh --python [seconds]                 the value and space readers and the processors'
#                                                      entry paths behind the bindings, against the
#                                                      installed package (default 300 s)
# NUVRA_FUZZ_TARGETS="fuzz_resp fuzz_wire" picks targets; NUVRA_FUZZ_JOBS=n runs n at once (default 1).
# Every crash, sanitizer report, hang or runaway memory input is written under build/fuzz/crashes/<target>/;
# the script exits non-zero if there is any.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=grow
case "${1:-}" in
  --ci) mode=ci; shift ;;
  --merge) mode=merge; shift ;;
  --python) mode=python; shift ;;
esac
seconds=${1:-}
[[ $# -gt 0 && "$1" != "--" ]] && shift
[[ "${1:-}" == "--" ]] && shift
extra=("$@")

if [[ $mode == python ]]; then
  .venv/bin/python -c "import hypothesis" 2>/dev/null || .venv/bin/python -m pip install -q "hypothesis>=6.100"
  exec .venv/bin/python tests/fuzz/python/run.py --seconds "${seconds:-300}" "${extra[@]}"
fi
[[ -n "$seconds" ]] || { [[ $mode == ci ]] && seconds=20 || seconds=180; }

export PATH="$root/.venv/bin:$PATH" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
build=build/fuzz
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" >/dev/null

targets=${NUVRA_FUZZ_TARGETS:-$(cd tests/fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')}
jobs=${NUVRA_FUZZ_JOBS:-1}
# Halt on the first report of either sanitizer; runaway memory is 2 GB. Every input runs in well
# under a second: a hang is 60 s on one, so a busy shared machine stalling a process is none.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
limits=(-timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=2048 -print_final_stats=1)

run_one() {
  local t=$1 corpus="$root/tests/fuzz/corpus/$1" crashes="$root/$build/crashes/$1" log="$root/$build/$1.log"
  mkdir -p "$corpus" "$crashes"
  local status=0
  case $mode in
    merge)
      local merged
      merged=$(mktemp -d)
      "$root/$build/$t" -merge=1 "${limits[@]}" "$merged" "$corpus" >"$log" 2>&1 || status=$?
      if ((status == 0)); then
        rm -f "$corpus"/*
        cp "$merged"/* "$corpus"/ 2>/dev/null || true
      fi
      rm -rf "$merged"
      ;;
    ci)
      # New inputs go to a scratch folder: the committed corpus stays as it is.
      local scratch
      scratch=$(mktemp -d)
      (cd "$crashes" && "$root/$build/$t" -max_total_time="$seconds" "${limits[@]}" -artifact_prefix="$crashes/" \
        "${extra[@]}" "$scratch" "$corpus" >"$log" 2>&1) || status=$?
      rm -rf "$scratch"
      ;;
    grow)
      (cd "$crashes" && "$root/$build/$t" -max_total_time="$seconds" "${limits[@]}" -artifact_prefix="$crashes/" \
        "${extra[@]}" "$corpus" >"$log" 2>&1) || status=$?
      ;;
  esac
  local stats
  stats=$(grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" | awk '{printf "%s ", $2}')
  local cov
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  if ((status != 0)); then
    echo "fuzz: $t FAILED (exit $status), see $log; inputs in $crashes/"
    return 1
  fi
  echo "fuzz: $t ok: executions/new ${stats:-? }edges ${cov:-?}, corpus $(ls "$corpus" | wc -l) files"
}

failed=0
running=0
for t in $targets; do
  if ((jobs > 1)); then
    run_one "$t" &
    running=$((running + 1))
    if ((running >= jobs)); then
      wait -n || failed=1
      running=$((running - 1))
    fi
  else
    run_one "$t" || failed=1
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
