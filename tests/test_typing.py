"""A type checker accepts the kit as a user meets it: mypy over a file that imports every public module,
and over every committed stub, finds no error (one run, its cache in a temporary folder)."""

import os
import pkgutil
import subprocess
import sys
from pathlib import Path

import nuvra_core
import pytest

from stub_generator import ROOT, load_generator


def public_modules() -> list[str]:
    names = ["nuvra_core"]
    for info in pkgutil.walk_packages(nuvra_core.__path__, "nuvra_core."):
        parts = info.name.split(".")
        if not any(part.startswith("_") for part in parts[1:]) and not parts[-1].startswith("lib"):
            names.append(info.name)
    return names


# mypy takes well over a minute of CPU on a busy machine: the bounds stand for a hang, not for its speed.
MYPY_HANG_S = 1200


@pytest.mark.timeout(MYPY_HANG_S + 60)
def test_mypy_finds_no_error_in_the_kit_or_its_stubs(tmp_path):
    user = tmp_path / "uses_the_kit.py"
    user.write_text("".join(f"import {name}\n" for name in public_modules()))
    stubs = tmp_path / "every_stub.py"  # the private modules too
    stubs.write_text("".join(f"import {name}\n" for name in load_generator().extension_modules()))
    # The committed stubs come first, as they ship; unused ignores would mean a stub hides nothing real.
    env = {**os.environ, "MYPYPATH": str(ROOT / "src")}
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--python-executable", sys.executable,
         "--warn-unused-ignores", "--no-color-output", str(user), str(stubs)],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=MYPY_HANG_S,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout
