#!/usr/bin/env bash
# Sets up everything on a fresh machine: Debian packages, the venv (CPython 3.12, or the one
# NUVRA_PYTHON names: see scripts/python.sh), the build. Runs under a lock, so a second call for the
# same venv waits for the first instead of racing inside pip, and installs only when a source
# changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh

mkdir -p build
lock="build/setup${venv#.venv}.lock"
exec 9>"$lock"
if ! flock -n 9; then
  echo "waiting for another set-up of this checkout to finish..." >&2
  flock -w 1800 9 || { echo "another set-up held $lock for 30 minutes: giving up" >&2; exit 1; }
fi

stamp=$venv/installed
sources=(src proto cmake CMakeLists.txt modules.cmake pyproject.toml scripts/setup.sh scripts/build_requirements.sh)
# A changed, added or removed file is newer than the stamp (a removal touches its folder).
if [[ -x $venv/bin/python ]]; then
  made_with=$("$venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || echo "a missing interpreter")
  if [[ $made_with != "$version" ]]; then
    echo "$venv was made with Python $made_with, not $version ($python): remove it to make it again" >&2
    exit 1
  fi
fi
if [[ -x $venv/bin/python && -f $stamp && -z "$(find "${sources[@]}" -newer "$stamp" -print -quit)" ]]; then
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

echo "building and installing nuvra_core into $venv with $python (CPython $version; sources changed since the last install)..." >&2
[[ -x $venv/bin/python ]] || "$python" -m venv "$venv"
rm -f "$stamp"
"$venv/bin/python" -m pip install -q --upgrade pip
# Build requirements live in the venv, so the build has stable paths and ccache hits across clones.
source scripts/build_requirements.sh
install_build_requirements "$venv"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# The stamp is taken before the install: a source edited meanwhile is newer and installs again.
touch "$stamp.next"
"$venv/bin/python" -m pip install -q --no-build-isolation -C cmake.define.NUVRA_PROTOC_PYTHON="$protoc_python" ".[test]"
mv "$stamp.next" "$stamp"
