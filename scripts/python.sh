# Sourced by the setup scripts: sets $python to a CPython 3.12 (NUVRA_PYTHON if set).
python=${NUVRA_PYTHON:-}
if [[ -z "$python" ]]; then
  for candidate in "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
    [[ -x "$candidate" ]] && python=$candidate
  done
fi
[[ -n "$python" ]] || { echo "no CPython 3.12 found: set NUVRA_PYTHON" >&2; exit 1; }
