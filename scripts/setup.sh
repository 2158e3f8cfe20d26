#!/usr/bin/env bash
# Sets up everything on a fresh machine: Debian packages, the venv (CPython 3.12), the build.
# Runs under a lock, so a second call waits for the first instead of racing inside pip, and
# installs only when a source changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build
exec 9>build/setup.lock
if ! flock -n 9; then
  echo "waiting for another set-up of this checkout to finish..." >&2
  flock -w 1800 9 || { echo "another set-up held build/setup.lock for 30 minutes: giving up" >&2; exit 1; }
fi

stamp=.venv/installed
sources=(src proto cmake CMakeLists.txt modules.cmake pyproject.toml scripts/setup.sh)
# A changed, added or removed file is newer than the stamp (a removal touches its folder).
if [[ -x .venv/bin/python && -f $stamp && -z "$(find "${sources[@]}" -newer "$stamp" -print -quit)" ]]; then
  exit 0
fi

# clang and libclang-rt-dev: libFuzzer and the sanitizer runtimes for tests/fuzz; libfast-float-dev:
# the exact float parser behind the policy server's number reader.
debian_packages=(redis-server mosquitto ccache g++ git openssl libgtest-dev clang libclang-rt-dev libfast-float-dev)
missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

source scripts/python.sh

echo "building and installing nuvra_core into .venv (sources changed since the last install)..." >&2
[[ -x .venv/bin/python ]] || "$python" -m venv .venv
rm -f "$stamp"
.venv/bin/python -m pip install -q --upgrade pip
# Build requirements live in the venv, so the build has stable paths and ccache hits across clones.
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" "grpcio-tools>=1.62" cmake ninja
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# The stamp is taken before the install: a source edited meanwhile is newer and installs again.
touch "$stamp.next"
.venv/bin/python -m pip install -q --no-build-isolation ".[test]"
mv "$stamp.next" "$stamp"
