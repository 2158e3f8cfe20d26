"""scripts/main.sh as a user calls it: from any folder, set-up only when needed, one at a time."""

import fcntl
import os
import subprocess
import sys
from pathlib import Path

import pyarrow.parquet as pq
from eventually import wait_until

REPO = Path(__file__).resolve().parents[2]
MAIN = REPO / "scripts" / "main.sh"
# The script runs on the interpreter under test, whose venv and set-up lock are its version's own.
VERSION = "%d.%d" % sys.version_info[:2]
LOCK = REPO / "build" / ("setup.lock" if VERSION == "3.12" else f"setup-{VERSION}.lock")


def main_sh(cwd, *options):
    return subprocess.Popen(["bash", str(MAIN), *options], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env={**os.environ, "COLUMNS": "200", "NUVRA_PYTHON": sys.executable})


def ended(process, timeout=300):
    try:
        out, err = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return process.returncode, out, err


def test_two_calls_at_once_both_run_where_the_user_stands(tmp_path):
    calls = [main_sh(tmp_path, "--episodes", "1", "--max-steps", "3", "--output-dir", f"out-{k}") for k in range(2)]
    results = [ended(c) for c in calls]
    for k, (code, out, err) in enumerate(results):
        assert code == 0, out + err
        # The relative folder is the caller's, not the repository's.
        files = list((tmp_path / f"out-{k}").glob("*.parquet"))
        assert len(files) == 1 and pq.read_metadata(files[0]).num_rows == 3
    assert not (REPO / "out-0").exists()
    # One set-up at most: a call that finds the sources changed installs, the other waits for it.
    assert sum("building and installing" in err for _, _, err in results) <= 1


def test_a_second_set_up_waits_for_the_first(tmp_path):
    lock = open(LOCK, "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)  # a set-up in progress elsewhere
        helped = main_sh(tmp_path, "--help")
        waiting = []

        def says_it_waits():
            waiting.append(helped.stderr.readline())
            return "waiting for another set-up" in waiting[-1]

        assert wait_until(says_it_waits, timeout=60)
        assert helped.poll() is None
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()
    code, out, err = ended(helped)
    assert code == 0 and "--max-steps" in out, err
