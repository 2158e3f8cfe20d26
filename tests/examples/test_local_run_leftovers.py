"""A main job killed outright (SIGKILL): nothing it started keeps running, and the next run on the
same Redis and output folder finds what it left there."""

from __future__ import annotations

import pyarrow.parquet as pq
import redis
from eventually import wait_until
from local_runs import cell, children_of, finish, gone, simulator_of, start, stop_leftovers
from loopback import port_open

from nuvra_core.examples.local_run.leftovers import owner_key


def listening_port(process):
    return next(c.laddr.port for c in process.net_connections() if c.status == "LISTEN")


def test_a_killed_run_leaves_nothing_running_and_a_later_run_clears_what_it_left(tmp_path, start_own_redis):
    service = start_own_redis()
    client = redis.Redis.from_url(service.url)
    out = tmp_path / "out"
    process = start(tmp_path, "--episodes", "100000", "--max-steps", "8", "--redis-url", service.url,
                    "--outage-limit", "5")
    children = []
    try:
        simulator = simulator_of(process)
        assert simulator, finish(process)
        # The historian closed a part of its file: a batch of rows is on disk, the file is not.
        assert wait_until(lambda: process.poll() is not None or list(out.glob("*.parquet.parts/part-*.parquet")),
                          timeout=120)
        children = children_of(process)
        port = listening_port(simulator)
        streams = sorted(k.decode() for k in client.scan_iter(_type="STREAM"))
        run = streams[0].rsplit(".", 1)[1]
        process.kill()
        process.wait(10)
        # The simulator goes with the job, and its port with it.
        assert wait_until(lambda: all(gone(pid) for pid in children), timeout=10), children
        assert wait_until(lambda: not port_open(port), timeout=10)
        # What it left on Redis has a bounded life: its owner key runs out, no later than this.
        assert len(streams) == 4 and 0 < client.ttl(owner_key(run)) <= 5 + 30
        client.pexpire(owner_key(run), 1)  # as if that time had passed

        code, text, err = finish(start(tmp_path, "--episodes", "1", "--max-steps", "3", "--redis-url", service.url))
        assert code == 0, text + err
        assert int(cell(text, "Steps")) > 0
        said = [line for line in text.splitlines() if line.startswith("removed the streams and groups")]
        assert said == [f"removed the streams and groups that 1 run(s) whose main job is gone left on Redis at "
                        f"{service.url}: {run}"], text
        assert list(client.scan_iter(_type="STREAM")) == [] and not client.sismember("nuvra.local-run.runs", run)
        # The parts it left are merged into its own file, said in one line.
        merged = [line for line in text.splitlines() if line.startswith("finished the file of a run that was killed")]
        assert len(merged) == 1, text
        final = out / f"v2_event_historian_{run}_local-run.parquet"
        assert str(final) in merged[0] and pq.read_metadata(final).num_rows > 0
        assert not list(out.glob(f"*{run}*.parts"))
    finally:
        client.close()
        stop_leftovers(children)
