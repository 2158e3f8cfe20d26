#!/usr/bin/env bash
# The floors of pyproject.toml, tried: the kit's CPython 3.12 build as a wheel (from the build folder
# scripts/setup.sh keeps, so nothing compiles again), installed into a fresh venv with the lowest
# version of every dependency that [project] dependencies allows. There, as against the kit's own
# venv (the newest versions): no package warns as Python compiles it, the main job and
# build_orchestration print the same, and the whole suite passes. Fails when a floor is false, or a
# declared lower bound did not install as itself.
#   scripts/floors.sh [pytest arguments]      e.g. scripts/floors.sh -x
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python.sh
export PATH="$PWD/$venv/bin:$PATH" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
began=$(date +%s)
out=build/floors
rm -rf "$out/dist" "$out/venv"
mkdir -p "$out"
"$venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$out/dist" \
  -C cmake.define.NUVRA_PROTOC_PYTHON="$PWD/build/protoc-venv${venv#.venv}/bin/python" .
wheel=$(echo "$out"/dist/nuvra_core-*.whl)

# uv's resolver has the mode: each direct dependency at its lowest allowed version, the newest of
# what they need in turn. Pinned, so that what "lowest" picks does not move with the tool.
[[ -x $out/uv/bin/uv ]] || "$python" -m venv "$out/uv"
"$out/uv/bin/python" -m pip install -q "uv==0.13.15"
uv=$out/uv/bin/uv
"$uv" pip compile -q --no-header --python "$python" --resolution lowest-direct pyproject.toml -o "$out/lowest.txt"
"$uv" venv -q --seed --python "$python" "$out/venv"  # with pip: the kit installs add-ons with it
# The test tools come on top at their newest, held to the versions above.
VIRTUAL_ENV=$PWD/$out/venv "$uv" pip install -q -c "$out/lowest.txt" "$wheel[test]"

# A floor that the resolver had to pass over (two floors that cannot go together) is not tried:
# refuse it rather than test something else.
"$out/venv/bin/python" - <<'PY'
import importlib.metadata as metadata, tomllib
from packaging.requirements import Requirement
from packaging.version import Version

with open("pyproject.toml", "rb") as f:
    declared = [Requirement(r) for r in tomllib.load(f)["project"]["dependencies"]]
wrong = []
for requirement in declared:
    floors = [s.version for s in requirement.specifier if s.operator == ">="]
    installed = metadata.version(requirement.name)
    print(f"floors: {requirement.name} {installed}")
    if floors and Version(installed) != Version(floors[0]):
        wrong.append(f"{requirement.name}: declared >={floors[0]}, installed {installed}")
if wrong:
    raise SystemExit("floors: not installed at their lower bound:\n  " + "\n  ".join(wrong))
PY

# uv installs no bytecode and many images write none (PYTHONDONTWRITEBYTECODE=1), so what a package
# warns as Python compiles it (an invalid escape in a docstring) is printed by every command that
# imports it. Its tests are left out: nothing imports them.
compile_warnings() {
  "$1" - <<'PY' | sed 's/^\([^ ]*\) /\L\1 /' | sort -u  # names as pip normalizes their case
import importlib.metadata as metadata, warnings

for dist in metadata.distributions():
    for file in dist.files or []:
        if file.suffix != ".py" or {"tests", "test", "testing"} & set(file.parts):
            continue
        try:
            source = file.locate().read_bytes()
        except OSError:
            continue
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                compile(source, str(file), "exec", dont_inherit=True)
            except (SyntaxError, ValueError):
                continue  # never imported: a template, or code for another Python
        for w in caught:
            if issubclass(w.category, SyntaxWarning):
                print(f"{dist.metadata['Name']} {file}: {w.message}")
PY
}
echo "floors: what Python prints as it compiles the packages"
newest_warnings=$(compile_warnings "$venv/bin/python")
floor_warnings=$(compile_warnings "$out/venv/bin/python")
only_floors=$(comm -13 <(echo "$newest_warnings") <(echo "$floor_warnings"))
if [[ -n $only_floors ]]; then
  echo "floors: warnings that only the lowest versions print, on every command importing them:" >&2
  echo "$only_floors" >&2
  exit 1
fi

# The commands as a user runs them (Python's own warning filters), each venv in a folder of its
# own, compiling everything (no bytecode kept); their output compared but for what differs between
# any two runs (times, rates, the run's id, the folder, how many progress lines the seconds gave)
# and the padding that follows from those.
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
shown() {  # shown VENV_PYTHON NAME: runs the commands in $run/NAME, prints their normalized output
  local python=$1 name=$2
  mkdir -p "$run/$name"
  (
    cd "$run/$name"
    export PYTHONDONTWRITEBYTECODE=1
    timeout 300 "$python" -m nuvra_core.examples.local_run --episodes 2 --max-steps 10 \
      --output-dir "$run/$name/out" >main.log 2>&1 || { cat main.log >&2; echo "floors: the main job failed ($name)" >&2; exit 1; }
    timeout 120 "$python" -m nuvra_core.examples.local_run.build_orchestration --output-dir built \
      >build.log 2>&1 || { cat build.log >&2; echo "floors: build_orchestration failed ($name)" >&2; exit 1; }
    cat main.log build.log
  ) | sed -E -e '/^episodes [0-9]+\/[0-9]+ [0-9]+ steps [0-9:]+$/d' -e "s#$run/$name#FOLDER#g" \
        -e 's/[0-9]+:[0-9]{2}:[0-9]{2}/TIME/g' -e 's/_[0-9a-f]{8}_/_RUN_/g' \
        -e 's/(Steps per second[ │|]+)[0-9.]+/\1RATE/' -e 's/[─━]+/─/g' -e 's/ +/ /g'
}
echo "floors: the main job and build_orchestration, as with the newest versions"
shown "$PWD/$venv/bin/python" newest >"$run/newest.txt"
shown "$PWD/$out/venv/bin/python" floors >"$run/floors.txt"
if ! diff -u --label newest --label floors "$run/newest.txt" "$run/floors.txt" >&2; then
  echo "floors: the commands print otherwise at the lowest versions (above: - newest, + floors)" >&2
  exit 1
fi

echo "floors: pytest on CPython $version with the lowest dependencies ($out/venv), the whole suite"
status=0
source scripts/workers.sh
read -r workers described <<<"$(pytest_workers 1)"
echo "floors: $workers $described"
"$out/venv/bin/python" -m pytest -q -n "$workers" tests "$@" || status=$?
echo "floors: took $(( $(date +%s) - began ))s"
exit "$status"
