"""scripts/python.sh: the one setting that chooses the interpreter, and the venv each version gets."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PYENV = Path.home() / ".pyenv" / "versions"


def chosen(python):
    script = 'source scripts/python.sh && echo "$version $venv"'
    done = subprocess.run(["bash", "-c", script], cwd=REPO, capture_output=True, text=True, timeout=60,
                          env={**os.environ, "NUVRA_PYTHON": str(python)})
    return done.returncode, done.stdout.strip(), done.stderr


def test_the_interpreter_under_test_gets_its_versions_venv():
    version = "%d.%d" % sys.version_info[:2]
    assert chosen(sys.executable) == (0, f"{version} {'.venv' if version == '3.12' else '.venv-' + version}", "")


@pytest.mark.parametrize("found", sorted(PYENV.glob("3.1[0-9]*/bin/python3.1[0-9]")), ids=lambda p: p.parts[-3])
def test_each_cpython_of_the_machine_is_taken_or_refused_in_one_line(found):
    version = ".".join(found.parts[-3].split(".")[:2])
    code, out, err = chosen(found)
    if int(version.split(".")[1]) >= 12:
        assert (code, out) == (0, f"{version} {'.venv' if version == '3.12' else '.venv-' + version}")
    else:
        assert (code, out, err) == (1, "", f"nuvra_core needs CPython 3.12 or later; {found} is {version}\n")


def test_an_interpreter_that_does_not_run_is_named(tmp_path):
    assert chosen(tmp_path / "python9") == (1, "", f"NUVRA_PYTHON={tmp_path / 'python9'} does not run\n")
