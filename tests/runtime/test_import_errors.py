"""A native module whose start-up a dependency breaks says the cause in its one error line.

A stand-in protobuf package that raises as it is imported comes first on the child's path, as an
installed protobuf that refuses the generated code does: the native modules that load the wire
protocol fail to initialise, and their ImportError names the cause's type and text on one line
(URLs redacted), with the cause chained for the traceback.
"""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

STAND_IN = '''
class VersionError(Exception):
    pass

raise VersionError({message!r})
'''

# What the stand-in raises, and what the one line must say of it.
MESSAGES = [
    ("gencode 9.9.0 runtime 5.27.2", "VersionError: gencode 9.9.0 runtime 5.27.2"),
    ("Detected mismatched versions\n    gencode 9.9.0\n  runtime 5.27.2  \n",
     "VersionError: Detected mismatched versions gencode 9.9.0 runtime 5.27.2"),
    ("see https://user:secret@example.invalid/guide", "VersionError: see https://user:**********@example.invalid/guide"),
]


def broken_protobuf(root, message):
    package = root / "google" / "protobuf"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(STAND_IN.format(message=message))
    return {**os.environ, "PYTHONPATH": str(root)}


def run(code_or_args, env, cwd):
    args = ["-c", code_or_args] if isinstance(code_or_args, str) else code_or_args
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, cwd=cwd, timeout=120)


IMPORT = '''
try:
    import nuvra_core.networking.serializer
except ImportError as e:
    print(repr(str(e)))
    print(type(e.__cause__).__name__, e.__cause__.__class__.__module__)
else:
    print("imported")
'''


@pytest.mark.parametrize("message, said", MESSAGES)
def test_the_import_error_says_its_cause(tmp_path, message, said):
    done = run(IMPORT, broken_protobuf(tmp_path / "site", message), tmp_path)
    assert done.returncode == 0, done.stderr
    line, cause = done.stdout.splitlines()
    assert line == repr(f"initialization failed: {said}")
    assert cause == "VersionError google.protobuf"  # chained as it was raised


def test_a_module_that_imports_a_failed_one_says_the_cause_once(tmp_path):
    # The remote agent's host kit loads the serializer from its own native initialisation.
    code = """
try:
    import nuvra_core.networking.remote_agent.farbrainhostkit
except ImportError as e:
    print(type(e.__cause__).__name__, "|", e)
"""
    done = run(code, broken_protobuf(tmp_path / "site", "gencode 9.9.0 runtime 5.27.2"), tmp_path)
    assert done.stdout.strip() == "ImportError | initialization failed: VersionError: gencode 9.9.0 runtime 5.27.2"


def test_the_main_job_prints_the_cause_in_its_one_line(tmp_path):
    env = broken_protobuf(tmp_path / "site", "gencode 9.9.0\nruntime 5.27.2")
    main = ["-m", "nuvra_core.examples.local_run", "--episodes", "1", "--max-steps", "2"]
    done = run(main, env, tmp_path)
    assert done.returncode == 1, done.stderr
    lines = done.stderr.strip().splitlines()
    assert lines[-1] == ("error: ImportError: initialization failed: VersionError: gencode 9.9.0 runtime 5.27.2"
                         " (--verbose shows where)")
    assert "Traceback" not in done.stderr

    verbose = run([*main, "--verbose"], env, tmp_path)
    assert verbose.returncode == 1
    assert "Traceback" in verbose.stderr and "raise VersionError(" in verbose.stderr
    assert verbose.stderr.strip().splitlines()[-1] == (
        "error: ImportError: initialization failed: VersionError: gencode 9.9.0 runtime 5.27.2")
