#!/usr/bin/env bash
# Sets up everything on a fresh machine: Debian packages, the venv (CPython 3.12), the build.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(redis-server mosquitto ccache g++ git openssl libgtest-dev libfast-float-dev)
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

python=${NUVRA_PYTHON:-}
if [[ -z "$python" ]]; then
  for candidate in "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
    [[ -x "$candidate" ]] && python=$candidate
  done
fi
[[ -n "$python" ]] || { echo "no CPython 3.12 found: set NUVRA_PYTHON" >&2; exit 1; }

[[ -x .venv/bin/python ]] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
# Build requirements live in the venv, so the build has stable paths and ccache hits across clones.
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.13" "grpcio-tools>=1.62" cmake ninja
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
.venv/bin/python -m pip install -q --no-build-isolation ".[test]"
