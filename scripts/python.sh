# Sourced by the scripts: sets $python to the CPython the kit is built and tested with, $version to
# its major.minor and $venv to its venv. NUVRA_PYTHON names the interpreter (a path or a command);
# unset, a CPython 3.12 is looked for. 3.12's venv is .venv; another version's is .venv-<major.minor>
# (its build folder is build/<wheel tag> anyway), so set-ups and runs of two versions keep apart.
python=${NUVRA_PYTHON:-}
if [[ -z "$python" ]]; then
  for candidate in "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
    [[ -x "$candidate" ]] && python=$candidate
  done
fi
[[ -n "$python" ]] || { echo "no CPython 3.12 found: set NUVRA_PYTHON" >&2; exit 1; }
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2]) if sys.implementation.name == "cpython" else print("not CPython")' 2>/dev/null) ||
  { echo "NUVRA_PYTHON=$python does not run" >&2; exit 1; }
if [[ ! $version =~ ^3\.([0-9]+)$ ]] || (( BASH_REMATCH[1] < 12 )); then
  echo "nuvra_core needs CPython 3.12 or later; $python is $version" >&2
  exit 1
fi
if [[ $version == 3.12 ]]; then venv=.venv; else venv=.venv-$version; fi
