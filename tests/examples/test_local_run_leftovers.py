"""A main job killed outright (SIGKILL): nothing it started keeps running, and the next run on the
same Redis and output folder finds what it left there."""

from __future__ import annotations

import json
import os
import uuid

import pyarrow.parquet as pq
import redis
from eventually import wait_until
from local_runs import cell, children_of, finish, gone, listening, simulator_of, start, stop_leftovers
from loopback import port_open

from nuvra_core.examples.local_run.leftovers import historian_group, owner_key


def listening_port(process):
    return next(c.laddr.port for c in listening(process) if c.status == "LISTEN")


def step_keys(rows):
    return [(r["episode_id"], r["step_number"]) for r in rows]


def kept_steps(client, stream, group):
    """The steps of the entries `group` holds pending or was never handed."""
    info = next(g for g in client.xinfo_groups(stream) if g["name"].decode() == group)
    ids = {p["message_id"] for p in client.xpending_range(stream, group, "-", "+", 100000)}
    records = [json.loads(f[b"data"]) for i, f in client.xrange(stream) if i in ids]
    records += [json.loads(f[b"data"]) for _, f in client.xrange(stream, "(" + info["last-delivered-id"].decode(), "+")]
    return info["pending"] + info["lag"], step_keys(r for r in records if "type" not in r)


def test_a_killed_run_leaves_nothing_running_and_a_later_run_in_its_folder_finishes_its_file(tmp_path,
                                                                                              start_own_redis):
    service = start_own_redis()
    client = redis.Redis.from_url(service.url)
    out = tmp_path / "out"
    temp = tmp_path / "temp"  # the runs' TMPDIR, to see what they leave in it
    temp.mkdir()
    process = start(tmp_path, "--episodes", "100000", "--max-steps", "8", "--redis-url", service.url,
                    "--outage-limit", "5", env={"TMPDIR": str(temp)})
    children = []
    try:
        simulator = simulator_of(process)
        assert simulator, finish(process)
        checkpoints = simulator.environ()["NUVRA_CHECKPOINT_DIR"]
        assert os.path.isdir(checkpoints) and checkpoints.startswith(str(temp))
        # The historian closed a part of its file: a batch of rows is on disk, the file is not.
        assert wait_until(lambda: process.poll() is not None or list(out.glob("*.parquet.parts/*.parquet")),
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
        # Its checkpoint folder too (it was left for good): the job's private folder, which holds it,
        # goes with the job however it ends.
        assert wait_until(lambda: not os.path.lexists(checkpoints), timeout=30)
        assert wait_until(lambda: os.listdir(temp) == [], timeout=30), os.listdir(temp)
        # What it left on Redis has a bounded life: its owner key runs out, no later than this.
        assert len(streams) == 4 and 0 < client.ttl(owner_key(run)) <= 5 + 30
        client.pexpire(owner_key(run), 1)  # as if that time had passed
        # What its historian wrote is in its parts; what it read after its last part, or never
        # read, is on Redis only.
        stream, group = f"nuvra.episodes.{run}", historian_group(run)
        written = [k for part in (out / f"v2_event_historian_{run}_local-run.parquet.parts").glob("*.parquet")
                   for k in step_keys(pq.read_table(part).to_pylist())]
        waiting, kept = kept_steps(client, stream, group)
        assert written and kept, "the run was killed with no part written or no entry in flight"

        # A later run in another folder leaves them where they are, with the group that has them pending.
        code, text, err = finish(start(tmp_path / "elsewhere", "--episodes", "1", "--max-steps", "3",
                                       "--redis-url", service.url, env={"TMPDIR": str(temp)}))
        assert code == 0, text + err
        assert int(cell(text, "Steps")) > 0
        said = [line for line in text.splitlines() if line.startswith(("removed the streams", "kept the episode",
                                                                       "finished the file"))]
        assert said == [f"kept the episode stream of run {run}, whose main job is gone: {waiting} entries its "
                        f"historian had not written wait on Redis at {service.url} in stream {stream}, "
                        f"group {group}"], text
        assert [k.decode() for k in client.scan_iter(_type="STREAM")] == [stream]
        assert client.ttl(owner_key(run)) == -1 and client.sismember("nuvra.local-run.runs", run)

        # A later run in its folder finishes its file: the rows of its parts, then those it kept.
        code, text, err = finish(start(tmp_path, "--episodes", "1", "--max-steps", "3", "--redis-url", service.url))
        assert code == 0, text + err
        final = out / f"v2_event_historian_{run}_local-run.parquet"
        rows = step_keys(pq.read_table(final).to_pylist())
        assert sorted(rows) == sorted(set(written) | set(kept)), text  # each step once
        said = [line for line in text.splitlines() if line.startswith(("removed the streams", "kept the episode",
                                                                       "finished the file"))]
        assert said == [f"finished the file of a run that ended before making it: {final} ({len(set(written))} rows, "
                        "from the parts it left)",
                        f"finished the file of run {run} with the {waiting} entries it kept on Redis: {final} "
                        f"({len(rows)} rows); removed its stream {stream}, group {group} and owner key"], text
        assert list(client.scan_iter(_type="STREAM")) == [] and not client.exists(owner_key(run))
        assert not client.sismember("nuvra.local-run.runs", run)
        assert not list(out.glob(f"*{run}*.parts"))
        assert wait_until(lambda: os.listdir(temp) == [], timeout=30), os.listdir(temp)
        print(f"killed run {run}: {len(written)} rows in its parts, {waiting} entries kept ({len(kept)} steps), "
              f"{len(rows)} rows in its file")
    finally:
        client.close()
        stop_leftovers(children)


async def test_only_runs_whose_owner_key_is_gone_lose_their_streams(client):
    from nuvra_core.examples.local_run.driver import Streams
    from nuvra_core.examples.local_run.leftovers import RUNS, Owner, historian_group, sweep_dead_runs

    tag = uuid.uuid4().hex[:8]  # the session's Redis is shared: these keys are the test's own
    dead, live, kept, unread, taken = (Owner(client, f"{name}{tag}", 5.0)
                                       for name in ("dead", "live", "kept", "unread", "taken"))
    for owner in (dead, live, kept, unread, taken):
        await owner.claim()
        for stream in Streams.for_run(owner.run).all():
            await client.xgroup_create(stream, "g", mkstream=True)
    await kept.keep(Streams.for_run(kept.run), 3)  # rows not written: its key has no time to live
    # Dead runs whose historian had not written everything: one entry never read, two read and not
    # acknowledged, beside one written and acknowledged.
    await client.xadd(Streams.for_run(unread.run).episodes, {"data": "{}"})
    taken_stream = Streams.for_run(taken.run).episodes
    await client.xgroup_create(taken_stream, historian_group(taken.run), mkstream=True)
    ids = [await client.xadd(taken_stream, {"data": "{}"}) for _ in range(3)]
    await client.xreadgroup(historian_group(taken.run), "c", {taken_stream: ">"})
    await client.xack(taken_stream, historian_group(taken.run), ids[0])
    for owner in (dead, unread, taken):
        await client.delete(owner_key(owner.run))  # as when its time to live ran out
    try:
        removed, waiting = await sweep_dead_runs(client)
        assert removed == [dead.run]
        assert waiting == sorted([(unread.run, 1), (taken.run, 2)])
        left = {k.decode() for k in await client.keys(f"nuvra.*{tag}")}
        assert left == {*Streams.for_run(live.run).all(), Streams.for_run(kept.run).episodes,
                        owner_key(live.run), owner_key(kept.run), owner_key(unread.run), owner_key(taken.run),
                        Streams.for_run(unread.run).episodes, taken_stream}
        for owner in (kept, unread, taken):
            assert await client.ttl(owner_key(owner.run)) == -1
        assert 0 < await client.ttl(owner_key(live.run)) <= 35
        assert (await client.xpending(taken_stream, historian_group(taken.run)))["pending"] == 2
        listed = {m.decode() for m in await client.smembers(RUNS)}
        assert {live.run, kept.run, unread.run, taken.run} <= listed and dead.run not in listed
        # A later sweep leaves the kept ones alone.
        assert await sweep_dead_runs(client) == ([], [])
    finally:
        for owner in (live, kept, unread, taken):
            await owner.release(Streams.for_run(owner.run))


def record(run, i, teacher):
    return {"data": json.dumps({"episode_id": f"episode-{run}-0", "step_number": i, "run_id": run,
                                "timestamp": 1000.0 + i, "sim_data": {"sim_id": "sim-0", "result": {
                                    "sim_sensors": [float(i), 1.0]}},
                                "skill_data": {"result": {"action": [1], "teacher_reward": 0.5,
                                                          "teacher": teacher}}})}


def marker(teacher):
    return {"data": json.dumps({"type": "skill_training_started", "skill_name": teacher})}


async def test_kept_rows_are_finished_into_their_file_by_a_run_in_its_folder_each_step_once(client, tmp_path):
    from nuvra_core.examples.local_run.driver import Streams
    from nuvra_core.examples.local_run.leftovers import RUNS, finish_kept_rows, historian_file
    from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
    from nuvra_core.networking.tidecore import EventMessage

    run = uuid.uuid4().hex[:8]
    stream, group = Streams.for_run(run).episodes, historian_group(run)
    fields = [marker("advance"), *(record(run, i, "advance") for i in range(5)), marker("hold"),
              *(record(run, i, "hold") for i in range(5, 8))]
    ids = [await client.xadd(stream, f) for f in fields]
    # The dead run's historian wrote steps 0..4 (under "advance") and had acknowledged only 0..2 and
    # the first marker when it was killed; the second marker and steps 5..7 it never read.
    folder = tmp_path / "out"
    dead = EventHistorianProcessor(output_path=str(folder), skill_name="local-run", training_results_topic=None)
    dead.run_id = run
    await dead.init()
    for entry_id, f in zip(ids[:6], fields[:6]):
        await dead.process_message(EventMessage(entry_id.decode(), 1.0, json.loads(f["data"])))
    await dead.disconnect()
    await client.xgroup_create(stream, group, id="0")
    await client.xreadgroup(group, "dead", {stream: ">"}, count=6)
    await client.xack(stream, group, *ids[:4])
    await client.set(owner_key(run), "kept: 5 rows not written")
    await client.sadd(RUNS, run)
    try:
        # A run in another folder leaves them.
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        assert await finish_kept_rows(client, str(elsewhere)) == {}
        assert await client.exists(stream, owner_key(run)) == 2

        said = await finish_kept_rows(client, str(folder))

        file = historian_file(str(folder), run)
        rows = pq.read_table(file).to_pylist()
        assert [(r["step_number"], r["skill_name"]) for r in rows] == [
            (0, "advance"), (1, "advance"), (2, "advance"), (3, "advance"), (4, "advance"),
            (5, "hold"), (6, "hold"), (7, "hold")]
        assert said == {run: f"finished the file of run {run} with the 6 entries it kept on Redis: {file} (8 rows); "
                             f"removed its stream {stream}, group {group} and owner key"}
        assert await client.exists(stream, owner_key(run)) == 0 and not await client.sismember(RUNS, run)
        assert sorted(os.listdir(folder)) == [os.path.basename(file)]
    finally:
        await client.delete(stream, owner_key(run))
        await client.srem(RUNS, run)
