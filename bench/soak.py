"""A soak of the main job's pipeline: does anything grow with the steps?

Runs the local run (`python -m nuvra_core.examples.local_run`: the demo simulator child, the
simulator node, the agent node, the historian and the driver in one process) on a redis-server
started here (loopback, stopped by pid), for a fixed number of records: once the historian's
stream has taken that many the run gets SIGINT, which ends it like a finished run.

After a warm-up it samples, every half second until the end, Redis's memory, the total length of
the run's streams, and each process's resident memory, descriptors and threads. Trimming passes
and historian batches make Redis's figures saw teeth, so two single samples (or two peaks) say
little: the measured span is cut in two halves, and each figure's median over the first half is
compared with its median over the second. A bounded saw tooth has the same median in both;
anything that grows with the steps shows its growth between them, printed per 1,000 steps (the
halves' middles apart), beside the highest sample of the whole span. The streams hold what a few
seconds of steps put there, so their length and Redis's memory follow the rate: each half's rate
is printed with them.

The historian's stream also carries a record each time the acting teacher changes (about a third
of its records), so steps are its records scaled by the run's own count of steps to records. Last, the
run's table must show as many Parquet rows as steps.

    python bench/soak.py [--steps 300000] [--warmup 100000] [--samples samples.csv]

The warm-up outlasts what grows up to a bound: the historian's repeat check fills its window of
the last 65,536 rows (about 97,000 records) before it holds steady.

Goal: Redis memory and stream length flat after the warm-up; each process's memory under 1 KiB
per 1,000 steps.
"""

import argparse
import csv
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import psutil
import redis
from streams import start_redis

PAUSE = 0.5  # seconds between samples
BOOKKEEPING = ("entries", "time")  # what a sample carries beside its figures


def entries_added(client):
    """Records the historian's stream has taken so far (trimmed ones included)."""
    for key in client.scan_iter(match="nuvra.episodes.*", _type="STREAM"):
        return client.xinfo_stream(key)["entries-added"]
    return 0


def sample_once(client, processes):
    row = {"entries": entries_added(client), "time": time.perf_counter(), "redis memory": client.info("memory")["used_memory"],
           "stream length": sum(client.xlen(k) for k in client.scan_iter(_type="STREAM"))}
    for name, p in processes.items():
        with p.oneshot():
            row[f"{name} memory"] = p.memory_info().rss
            row[f"{name} descriptors"] = p.num_fds()
            row[f"{name} threads"] = p.num_threads()
    return row


def wait_for(client, run, entries):
    while entries_added(client) < entries:
        if run.poll() is not None:
            raise RuntimeError(f"the run ended early with {run.returncode}")
        time.sleep(0.2)


def sample_until(client, run, processes, entries):
    rows = []
    while not rows or rows[-1]["entries"] < entries:
        if run.poll() is not None:
            raise RuntimeError(f"the run ended early with {run.returncode}")
        rows.append(sample_once(client, processes))
        time.sleep(PAUSE)
    return rows


def halves(rows, steps_per_entry):
    """Each figure's median over the first and the second half of the samples, the steps at the
    middle of each half, and each figure's highest sample."""
    middle = len(rows) // 2
    out = []
    for part in (rows[:middle], rows[middle:]):
        level = {key: statistics.median_low([r[key] for r in part]) for key in part[0] if key not in BOOKKEEPING}
        level["steps"] = round((part[0]["entries"] + part[-1]["entries"]) / 2 * steps_per_entry)
        level["rate"] = (part[-1]["entries"] - part[0]["entries"]) * steps_per_entry / (part[-1]["time"] - part[0]["time"])
        out.append(level)
    out.append({key: max(r[key] for r in rows) for key in rows[0] if key not in BOOKKEEPING})
    return out


def show(first, second, highest):
    per = 1000 / max(second["steps"] - first["steps"], 1)
    print(f"{'':28}{'first half':>14}{'second half':>14}{'per 1,000 steps':>18}{'highest':>14}")
    print(f"{'steps (middle of the half)':28}{first['steps']:>14,}{second['steps']:>14,}")
    print(f"{'steps/s':28}{first['rate']:>14,.0f}{second['rate']:>14,.0f}")
    for key in first:
        if key in ("steps", "rate"):
            continue
        growth = (second[key] - first[key]) * per
        unit = " B" if key.endswith("memory") else ""
        print(f"{key:28}{first[key]:>14,}{second[key]:>14,}{growth:>16,.1f}{unit:2}{highest[key]:>14,}")


def take_sigint():
    """The run keeps a SIGINT it was started with ignored (a shell's background job ignores it), so
    the soak's own SIGINT would not end it: its child starts with SIGINT at its default."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=300000,
                        help="records of the historian's stream (steps and teacher changes) of the whole run")
    parser.add_argument("--warmup", type=int, default=100000, help="such records before the first sample")
    parser.add_argument("--samples", help="also write every sample to this CSV file")
    args = parser.parse_args()
    server, url = start_redis()
    out = tempfile.mkdtemp(prefix="nuvra-soak-")
    log = open(os.path.join(out, "run.txt"), "w+")  # a file, not a pipe: nothing blocks the run
    run = subprocess.Popen([sys.executable, "-m", "nuvra_core.examples.local_run", "--episodes", "1000000",
                            "--redis-url", url, "--output-dir", out], stdout=log, stderr=subprocess.STDOUT,
                           env={**os.environ, "COLUMNS": "200"}, preexec_fn=take_sigint)
    try:
        client = redis.Redis.from_url(url)
        me = psutil.Process(run.pid)
        wait_for(client, run, args.warmup)
        processes = {"run": me, "simulator": me.children()[0], "redis-server": psutil.Process(server.pid)}
        started = time.perf_counter()
        rows = sample_until(client, run, processes, args.steps)
        seconds = time.perf_counter() - started
        last = entries_added(client)
        run.send_signal(signal.SIGINT)
        run.wait(120)
        log.seek(0)
        text = log.read()
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        server.terminate()
        server.wait(10)
        log.close()
        shutil.rmtree(out, ignore_errors=True)  # the run's file and log: what the soak needs is read
    steps = re.search(r"Steps\s*│\s*(\d+)", text)
    parquet = re.search(r"\((\d+) rows\)", text)
    if run.returncode != 0 or not steps or not parquet or steps.group(1) != parquet.group(1):
        print(text)
        raise SystemExit("the run lost steps or failed")
    per_entry = int(steps.group(1)) / max(last, 1)
    if args.samples:
        with open(args.samples, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(rows[0]))
            writer.writeheader()
            writer.writerows(rows)
    first, second, highest = halves(rows, per_entry)
    measured = (rows[-1]["entries"] - rows[0]["entries"]) * per_entry
    print(f"soak: {measured:,.0f} steps measured in {len(rows)} samples after "
          f"{rows[0]['entries'] * per_entry:,.0f} of warm-up, {measured / seconds:.0f} steps/s")
    show(first, second, highest)
    print(f"run: {int(steps.group(1)):,} steps, {int(parquet.group(1)):,} Parquet rows")


if __name__ == "__main__":
    main()
