"""Runs the generated-input batches of targets.py, each in a child process, until time is up.

A batch that dies (a signal: segfault, abort, a sanitizer) or fails a property leaves its input
under build/fuzz/crashes/python/; the run then exits non-zero. Turn each into a regression test.
"""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=300, help="for all targets together")
    parser.add_argument("--examples", type=int, default=200, help="inputs per batch")
    parser.add_argument("--targets", default="values,deep_values,spaces,bytes,entries")
    args = parser.parse_args()
    crashes = ROOT / "build" / "fuzz" / "crashes" / "python"
    crashes.mkdir(parents=True, exist_ok=True)
    targets = args.targets.split(",")
    deadline = time.monotonic() + args.seconds
    batches = {t: 0 for t in targets}
    failed = 0
    seed = int.from_bytes(os.urandom(4), "little")
    while time.monotonic() < deadline:
        for target in targets:
            seed += 1
            last = crashes / f".last-{target}-{os.getpid()}"
            try:
                done = subprocess.run([sys.executable, str(HERE / "targets.py"), target, str(seed), str(args.examples), str(last)],
                                      capture_output=True, text=True, timeout=300)
            except subprocess.TimeoutExpired:
                print(f"fuzz-python: {target} seed {seed}: batch hung; input in {last}")
                failed += 1
                continue
            batches[target] += 1
            if done.returncode != 0:
                kept = crashes / f"{target}-seed{seed}.pickle"
                if last.exists():
                    shutil.copy(last, kept)
                (crashes / f"{target}-seed{seed}.log").write_text(done.stdout + done.stderr)
                how = f"signal {-done.returncode}" if done.returncode < 0 else f"exit {done.returncode}"
                print(f"fuzz-python: {target} seed {seed}: {how}; input {kept}, output {kept.with_suffix('.log')}")
                failed += 1
            last.unlink(missing_ok=True)
            if time.monotonic() >= deadline:
                break
    for target, n in batches.items():
        print(f"fuzz-python: {target}: {n} batches of {args.examples} inputs")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
