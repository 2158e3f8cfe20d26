"""The README's Python blocks run as they stand: each is read from README.md and run in a child
interpreter in a fresh folder, after the short local run that its reading of results needs, and
prints no warning or error."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.MULTILINE | re.DOTALL)


def test_the_readme_has_python_blocks():
    assert len(BLOCKS) >= 2


@pytest.fixture(scope="module")
def after_a_local_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("readme")
    # As step 2 runs it, only shorter; -P as scripts/main.sh, so no source tree shadows the install.
    run = subprocess.run([sys.executable, "-P", "-m", "nuvra_core.examples.local_run", "--episodes", "2",
                          "--max-steps", "5", "--output-dir", "runs/local"],
                         capture_output=True, text=True, cwd=folder, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    return folder


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block-{i + 1}" for i in range(len(BLOCKS))])
def test_readme_block_runs_cleanly(after_a_local_run, block):
    script = after_a_local_run / "block.py"
    script.write_text(block)
    result = subprocess.run([sys.executable, "-P", str(script)], capture_output=True, text=True,
                            cwd=after_a_local_run, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "", result.stderr
