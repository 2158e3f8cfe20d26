# Sourced by the scripts that build without isolation, after scripts/python.sh:
# install_build_requirements VENV installs pyproject.toml's [build-system] requires into VENV, except
# the pinned grpcio-tools, which gets a venv of its own beside the build folders (it would hold back
# VENV's protobuf to its own major version), and sets $protoc_python to that venv's interpreter:
# pass it to the build as -C cmake.define.NUVRA_PROTOC_PYTHON="$protoc_python".
install_build_requirements() {
  local target=$1 requires tools
  requires=$("$target/bin/python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))')
  tools=$(grep '^grpcio-tools==' <<<"$requires") || { echo "pyproject.toml pins no grpcio-tools" >&2; return 1; }
  mapfile -t requires < <(grep -v '^grpcio-tools' <<<"$requires")
  "$target/bin/python" -m pip install -q "${requires[@]}" cmake ninja
  protoc_venv=$PWD/build/protoc-venv${venv#.venv}
  [[ -x $protoc_venv/bin/python ]] || "$python" -m venv "$protoc_venv"
  "$protoc_venv/bin/python" -m pip install -q "$tools"
  protoc_python=$protoc_venv/bin/python
}
