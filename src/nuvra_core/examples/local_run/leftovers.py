"""What a run leaves should it die, and how a later run finds it.

On an outside Redis each run keeps an owner key with a time to live that it refreshes while it
lives, and is listed in one set; a later run removes the streams (their groups go with them) of
listed runs whose owner key is gone. A run that ends with rows its historian could not write
keeps the episode stream holding them, and its owner key for good, so no later run takes them;
a later run does the same for a dead run whose historian had not written all its stream.
In the output folder, the parts a killed run's historian left are merged into that run's file,
and a later run in that folder finishes the file of a run that kept rows on Redis: the kept
entries are written into it (each step once), and the stream, its group and the key go.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os

RUNS = "nuvra.local-run.runs"  # the runs that keep an owner key on this Redis
OWNER_EVERY = 5.0  # seconds between two refreshes of the owner key
OWNER_SLACK = 30.0  # the key outlives a refresh by this much more than the outage limit
FINISHER = "finisher"  # the consumer that takes a kept stream's entries to finish its run's file
PAGE = 1000  # entries asked for at once

log = logging.getLogger(__name__)


def owner_key(run: str) -> str:
    return f"nuvra.local-run.owner.{run}"


def recover_parts(directory: str) -> list[str]:
    """Merges the parts a dead run's historian left in `directory`; one line per file made."""
    from nuvra_core.networking.remote_historian.v2.ledgerrelay import recover_abandoned_parts

    return [f"finished the file of a run that ended before making it: {path} ({rows} rows, from the parts it left)"
            for path, rows in recover_abandoned_parts(directory)]


def historian_group(run: str) -> str:
    return f"nuvra-historian-group-{run}"


def historian_file(directory: str, run: str) -> str:
    """The main job's historian file of `run` in `directory`."""
    return os.path.join(directory, f"v2_event_historian_{run}_local-run.parquet")


async def kept_entries(client, stream: str, group: str) -> list:
    """The entries of `stream` that `group` holds pending, then those it was never handed, in order."""
    from redis.exceptions import ResponseError

    try:
        groups = await client.xinfo_groups(stream)
    except ResponseError:  # no such stream: nothing kept
        return []
    info = next((g for g in groups if g["name"].decode() == group), None)
    if info is None:  # the historian never read it
        return list(await client.xrange(stream))
    entries, start = [], "-"
    while pending := await client.xpending_range(stream, group, min=start, max="+", count=PAGE):
        ids = [p["message_id"] for p in pending]
        # Claimed whole: an entry trimmed meanwhile comes back without fields, or not at all.
        entries += [e for e in await client.xclaim(stream, group, FINISHER, 0, ids) if e[1]]
        start = "(" + ids[-1].decode()
    return entries + list(await client.xrange(stream, "(" + info["last-delivered-id"].decode(), "+"))


def under_their_skills(entries: list) -> list:
    """The entries, each step record preceded by a skill marker where its teacher changes: the
    dead run's historian named a row after the skill it was told of last, and a marker before a
    kept entry may be gone from the stream, so each row is named as its record's teacher, as that
    historian named it (its rows already written are then the same rows, kept once)."""
    out, skill = [], None
    for entry in entries:
        try:
            data = json.loads(entry[1].get(b"data") or b"{}")
        except ValueError:
            data = None
        if isinstance(data, dict) and data.get("type") == "skill_training_started":
            skill = data.get("skill_name")
        elif isinstance(data, dict):
            teacher = ((data.get("skill_data") or {}).get("result") or {}).get("teacher")
            if isinstance(teacher, str) and teacher != skill:
                # Under an id no entry has: acknowledging it leaves every kept entry pending.
                marker = json.dumps({"type": "skill_training_started", "skill_name": teacher})
                out.append((b"0-1", {b"data": marker.encode()}))
                skill = teacher
        out.append(entry)
    return out


async def finish_kept_rows(client, directory: str) -> dict[str, str]:
    """Finishes the file in `directory` of each run that kept rows on Redis: its kept entries are
    written into that file with the rows its parts and file hold (each step once), then its
    stream (with the group) and owner key are removed. Returns one line per run finished (or that
    could not be, its entries left where they are), by run; runs whose file is elsewhere are left
    as they are."""
    from nuvra_core.examples.local_run.driver import Streams
    from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor, recover_abandoned_parts

    finished = {}
    for member in sorted(await client.smembers(RUNS)):
        run = member.decode()
        state = await client.get(owner_key(run))
        file = historian_file(directory, run)
        if state is None or not state.startswith(b"kept") or not (
                os.path.exists(file) or os.path.isdir(file + ".parts")):
            continue
        stream, group = Streams.for_run(run).episodes, historian_group(run)
        try:
            entries = await kept_entries(client, stream, group)
            historian = EventHistorianProcessor(input_topic=stream, output_topic=stream, consumer_group=group,
                                                output_path=directory, skill_name="local-run",
                                                training_results_topic=None, max_pending_rows=max(1, len(entries)))
            historian.run_id = run  # as the dead run's own historian named its rows
            historian.redis_client = client
            await historian._finish_into(file, stream, under_their_skills(entries))
            rows = dict(recover_abandoned_parts(directory)).get(file)
            if rows is None:
                raise RuntimeError(f"its rows could not be merged; they stay in {file}.parts")
        except Exception as e:  # noqa: BLE001 - this run goes on; the entries stay for another try
            finished[run] = (f"could not finish the file of run {run} with the entries it kept on Redis "
                             f"({type(e).__name__}: {e}); they stay in stream {stream}")
            continue
        async with client.pipeline(transaction=True) as pipe:
            pipe.delete(stream, owner_key(run))
            pipe.srem(RUNS, run)
            await pipe.execute()
        finished[run] = (f"finished the file of run {run} with the {len(entries)} entries it kept on Redis: {file} "
                         f"({rows} rows); removed its stream {stream}, group {group} and owner key")
    return finished


async def unwritten_entries(client, stream: str, group: str) -> int:
    """Entries of `stream` that `group` took and did not acknowledge, or never took."""
    from redis.exceptions import ResponseError

    try:
        groups = await client.xinfo_groups(stream)
    except ResponseError:  # no such stream: nothing waits
        return 0
    for g in groups:
        if g["name"].decode() == group:
            lag = g.get("lag")
            if lag is None:  # Redis cannot tell after a deletion in the stream: counted
                lag = len(await client.xrange(stream, "(" + g["last-delivered-id"].decode(), "+"))
            return g["pending"] + lag
    return await client.xlen(stream)  # the historian never read it


async def sweep_dead_runs(client) -> tuple[list[str], list[tuple[str, int]]]:
    """Removes the streams of listed runs whose owner key is gone, but for an episode stream
    holding entries the dead run's historian had not written: that one is kept, with its group
    and an owner key with no time to live. Returns the removed run ids, and the kept runs with
    their counts of unwritten entries."""
    from nuvra_core.examples.local_run.driver import Streams

    removed, kept = [], []
    for member in await client.smembers(RUNS):
        run = member.decode()
        if await client.exists(owner_key(run)):
            continue
        streams = Streams.for_run(run)
        if waiting := await unwritten_entries(client, streams.episodes, historian_group(run)):
            await Owner(client, run, 0.0).keep(streams, waiting)
            kept.append((run, waiting))
        else:
            await client.delete(*streams.all())
            await client.srem(RUNS, run)
            removed.append(run)
    return sorted(removed), sorted(kept)


class Owner:
    """This run's owner key on an outside Redis, refreshed until the run ends."""

    def __init__(self, client, run: str, outage_limit: float):
        self.client, self.run = client, run
        self.ttl = int(outage_limit + OWNER_SLACK)
        self.task = None

    async def claim(self) -> None:
        async with self.client.pipeline(transaction=True) as pipe:
            pipe.set(owner_key(self.run), "running", ex=self.ttl)
            pipe.sadd(RUNS, self.run)
            await pipe.execute()

    def start(self) -> None:
        self.task = asyncio.create_task(self.refresh(), name="owner key")

    async def refresh(self) -> None:
        from redis.exceptions import RedisError

        while True:
            await asyncio.sleep(OWNER_EVERY)
            try:
                await self.claim()  # made again, should Redis have lost it
            except (RedisError, OSError) as e:  # away for a moment: the key outlives the outage limit
                log.debug("refreshing the run's owner key failed: %s", e)

    async def stop(self) -> None:
        if self.task is not None:
            self.task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await self.task
            self.task = None

    async def release(self, streams) -> None:
        """The run's streams and its key go: nothing of it is left."""
        async with self.client.pipeline(transaction=True) as pipe:
            pipe.delete(*streams.all(), owner_key(self.run))
            pipe.srem(RUNS, self.run)
            await pipe.execute()

    async def keep(self, streams, rows: int) -> None:
        """Keeps the episode stream holding rows not written, and the key with no time to live."""
        async with self.client.pipeline(transaction=True) as pipe:
            pipe.delete(*(s for s in streams.all() if s != streams.episodes))
            pipe.set(owner_key(self.run), f"kept: {rows} rows not written")
            pipe.sadd(RUNS, self.run)
            await pipe.execute()
