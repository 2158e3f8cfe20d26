#!/usr/bin/env bash
# The floors of pyproject.toml, tried: the kit's CPython 3.12 build as a wheel (from the build folder
# scripts/setup.sh keeps, so nothing compiles again), installed into a fresh venv with the lowest
# version of every dependency that [project] dependencies allows, then the tests of the parts that
# use them (spaces, config, serialization and the gRPC servers, the historian, every module's import,
# the main job). Fails when a floor is false: a test fails, or a declared lower bound did not
# install as itself.
#   scripts/floors.sh [pytest arguments]      e.g. scripts/floors.sh -x
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python.sh
export PATH="$PWD/$venv/bin:$PATH" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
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

# The main job, short, from a folder of its own.
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
echo "floors: the main job"
(cd "$run" && timeout 300 "$OLDPWD/$out/venv/bin/python" -m nuvra_core.examples.local_run --episodes 2 --max-steps 10 \
  --output-dir "$run/out" >"$run/main.log" 2>&1) || { cat "$run/main.log"; echo "floors: the main job failed" >&2; exit 1; }

tests=(tests/spaces tests/config tests/proto tests/networking tests/test_help.py tests/test_settings.py)
echo "floors: pytest on CPython $version with the lowest dependencies ($out/venv)"
"$out/venv/bin/python" -m pytest -q -n "$(( $(nproc) < 4 ? 2 : 3 ))" "${tests[@]}" "$@"
