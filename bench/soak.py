"""A soak of the main job's pipeline: does anything grow with the steps?

Runs the local run (`python -m nuvra_core.examples.local_run`: the demo simulator child, the
simulator node, the agent node, the historian and the driver in one process) on a redis-server
started here (loopback, stopped by pid), for a fixed number of steps: once the historian's stream
has taken that many step records the run gets SIGINT, which ends it like a finished run. After a
warm-up, and again at the end, it samples Redis's memory, the total length of the run's streams,
and each process's resident memory, descriptors and threads (the highest of each over 6 s), and
prints both samples with the growth per 1,000 steps between them. Last, the run's own table must show as many Parquet rows as
steps.

    python bench/soak.py [--steps 30000] [--warmup 5000]

Goal: Redis memory and stream length flat after the warm-up; each process's memory under 1 KiB
per 1,000 steps.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import psutil
import redis
from streams import start_redis

WINDOW_SAMPLES, WINDOW_PAUSE = 12, 0.5


def steps_recorded(client):
    """Step records the historian's stream has taken so far (trimmed ones included)."""
    for key in client.scan_iter(match="nuvra.episodes.*", _type="STREAM"):
        return client.xinfo_stream(key)["entries-added"]
    return 0


def sample_once(client, processes):
    row = {"redis memory": client.info("memory")["used_memory"],
           "stream length": sum(client.xlen(k) for k in client.scan_iter(_type="STREAM"))}
    for name, p in processes.items():
        with p.oneshot():
            row[f"{name} memory"] = p.memory_info().rss
            row[f"{name} descriptors"] = p.num_fds()
            row[f"{name} threads"] = p.num_threads()
    return row


def sample(client, processes):
    """The highest value of each figure over a window that spans a trimming pass and a historian
    batch: both make saw teeth, and their peaks are what must stay flat."""
    rows = []
    for _ in range(WINDOW_SAMPLES):
        rows.append(sample_once(client, processes))
        time.sleep(WINDOW_PAUSE)
    peak = {"steps": steps_recorded(client)}
    peak.update({key: max(r[key] for r in rows) for key in rows[0]})
    return peak


def wait_for(client, run, steps):
    while steps_recorded(client) < steps:
        if run.poll() is not None:
            raise RuntimeError(f"the run ended early with {run.returncode}")
        time.sleep(0.2)
    return steps_recorded(client)


def show(start, end):
    per = 1000 / max(end["steps"] - start["steps"], 1)
    print(f"{'':28}{'start':>14}{'end':>14}{'per 1,000 steps':>18}")
    for key in start:
        growth = (end[key] - start[key]) * per
        unit = " B" if key.endswith("memory") else ""
        print(f"{key:28}{start[key]:>14,}{end[key]:>14,}{growth:>16,.1f}{unit}" if key != "steps"
              else f"{key:28}{start[key]:>14,}{end[key]:>14,}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=30000, help="steps of the whole run")
    parser.add_argument("--warmup", type=int, default=5000, help="steps before the first sample")
    args = parser.parse_args()
    server, url = start_redis()
    out = tempfile.mkdtemp(prefix="nuvra-soak-")
    log = open(os.path.join(out, "run.txt"), "w+")  # a file, not a pipe: nothing blocks the run
    run = subprocess.Popen([sys.executable, "-m", "nuvra_core.examples.local_run", "--episodes", "1000000",
                            "--redis-url", url, "--output-dir", out], stdout=log, stderr=subprocess.STDOUT,
                           env={**os.environ, "COLUMNS": "200"})
    try:
        client = redis.Redis.from_url(url)
        me = psutil.Process(run.pid)
        wait_for(client, run, args.warmup)
        processes = {"run": me, "simulator": me.children()[0], "redis-server": psutil.Process(server.pid)}
        started = time.perf_counter()
        start = sample(client, processes)
        wait_for(client, run, args.steps)
        end = sample(client, processes)
        seconds = time.perf_counter() - started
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
    print(f"soak: {end['steps'] - start['steps']:,} steps measured after {start['steps']:,} of warm-up, "
          f"{(end['steps'] - start['steps']) / seconds:.0f} steps/s")
    show(start, end)
    steps = re.search(r"Steps\s*│\s*(\d+)", text)
    rows = re.search(r"\((\d+) rows\)", text)
    if run.returncode != 0 or not steps or not rows or steps.group(1) != rows.group(1):
        print(text)
        raise SystemExit("the run lost steps or failed")
    print(f"run: {int(steps.group(1)):,} steps, {int(rows.group(1)):,} Parquet rows")


if __name__ == "__main__":
    main()
