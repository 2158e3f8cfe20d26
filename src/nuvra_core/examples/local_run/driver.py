"""The local run's own episode driver. The kit has no episode manager: this is the least one.

Per episode it writes "reset" to the simulator node's input and takes the first action from the
agent's answer. A step is one action applied to the simulator: the driver writes the "step"
request, and the answers to it (the observation reached, the acting teacher's reward on it, the
next action) make one step record on the episode stream for the historian. The episode ends when
the simulator ends or truncates it or the acting teacher's goal ends it; a last "done" request
locks the simulator until the next reset.
"""

from __future__ import annotations

import asyncio
import json
import time
from dataclasses import dataclass

from redis.exceptions import ConnectionError as RedisConnectionError
from redis.exceptions import ResponseError
from redis.exceptions import TimeoutError as RedisTimeoutError

SIM_ID = "demo-sim"
READING_NAMES = ["position", "steps"] + [f"reading_{i}" for i in range(2, 20)]
REPLY_WAIT = 15.0  # seconds a node may take to answer; the run passes its outage limit
LATE_AFTER = 5.0  # a node that has not answered by then is named in one line
# A read waits at most this long at once, well within the client's socket time-out: a Redis
# that stopped answering is noticed within seconds, not after the whole reply wait.
READ_BLOCK_MS = 1000
# Step records kept until the historian was handed them, before the driver asks how far it got.
CONFIRM_EVERY = 200


# A primary turned replica (a failover) ends the reads waiting on it with this, then refuses writes.
DEMOTED = "UNBLOCKED force unblock from blocking operation, instance state changed"


SIMULATOR_LATE = "the simulator (the simulator node holds the request and waits for its answer)"
REDIS_REFUSING = "Redis (it refuses writes, and the nodes' replies wait for it)"


class NoAnswer(RuntimeError):
    """A node did not answer within the run's outage limit: the run ends, saying which."""

    def __init__(self, who: str, wait: float):
        super().__init__(f"no answer from {who} within {wait:g} s: the run ended")
        self.who = who


def is_refusal(error: BaseException) -> bool:
    """Redis refusing writes for a while (out of memory, a replica, a failed save, ...), by the code
    of its reply as the nodes tell it, whichever redis-py and whether a pipeline carried it."""
    from nuvra_core.networking.tidecore import is_outage

    return isinstance(error, ResponseError) and is_outage(error)


def is_demotion(error: BaseException) -> bool:
    from nuvra_core.networking.tidecore import redis_reply

    return isinstance(error, ResponseError) and redis_reply(error).startswith(DEMOTED)


def is_loss(error: BaseException) -> bool:
    """Redis went away (connection refused, reset, timed out), lost its data (the stream or
    group of a read is gone), refused a write for now or became a replica: what the run rides out."""
    from nuvra_core.networking.tidecore import is_nogroup

    if isinstance(error, (RedisConnectionError, RedisTimeoutError, OSError, TimeoutError)):
        return True
    return isinstance(error, ResponseError) and (is_nogroup(error) or is_refusal(error) or is_demotion(error))


def entry_order(entry_id: bytes | str) -> tuple[int, int]:
    ms, _, seq = (entry_id.decode() if isinstance(entry_id, bytes) else entry_id).partition("-")
    return int(ms), int(seq or 0)


@dataclass
class Streams:
    sim_input: str
    sim_output: str
    agent_output: str
    episodes: str

    @classmethod
    def for_run(cls, run: str) -> "Streams":
        return cls(f"nuvra.sim.input.{run}", f"nuvra.sim.output.{run}", f"nuvra.agent.output.{run}",
                   f"nuvra.episodes.{run}")

    def all(self) -> list[str]:
        return [self.sim_input, self.sim_output, self.agent_output, self.episodes]


@dataclass
class Episode:
    episode_id: str
    steps: int = 0
    reward: float = 0.0
    ended: bool = False  # false: the run stopped in the middle of it
    terminated: bool = False  # the simulator ended it
    truncated: bool = False  # the simulator cut it at its step limit


class Reader:
    """Entries of one stream read in order through the driver's own group, matched by correlation
    id. The driver has no use for redelivery, so entries count as acknowledged once handed over
    (NOACK): the run's trimming sees them consumed."""

    def __init__(self, client, stream: str, group: str):
        self.client, self.stream, self.group = client, stream, group

    async def open(self) -> None:
        try:
            await self.client.xgroup_create(self.stream, self.group, id="0", mkstream=True)
        except ResponseError as e:
            if "BUSYGROUP" not in str(e):
                raise

    async def reply_to(self, correlation_id: str, who: str, wait: float = REPLY_WAIT, late=None, idle=None) -> dict:
        """The reply of that id; `late()` (which names who is late) is awaited once when none
        came within LATE_AFTER, and names who did not answer when none came within `wait`;
        `idle()` is awaited after each read that found nothing."""
        started = time.monotonic()
        deadline = started + wait
        named = None
        while True:
            if named is None and late is not None and time.monotonic() - started >= min(LATE_AFTER, wait / 2):
                named = await late(who)
            # One at a time: nothing read past the reply is lost to the group.
            left_ms = int((deadline - time.monotonic()) * 1000)
            got = None
            if left_ms > 0:
                got = await self.client.xreadgroup(self.group, "driver", {self.stream: ">"}, count=1,
                                                   block=min(left_ms, READ_BLOCK_MS), noack=True)
            if not got:
                if time.monotonic() < deadline:
                    if idle is not None:
                        await idle()
                    continue
                raise NoAnswer(named or f"the {who}", wait)
            for _, fields in got[0][1]:
                if fields.get(b"correlation_id", b"").decode() == correlation_id:
                    return json.loads(fields[b"data"])

    async def exists(self) -> bool:
        """Whether the group is still there: a Redis that lost its data lost it too."""
        try:
            groups = await self.client.xinfo_groups(self.stream)
        except ResponseError:  # no such key
            return False
        return any(g["name"].decode() == self.group for g in groups)

    async def make_again(self) -> None:
        from nuvra_core.networking.tidecore import recreate_group

        await recreate_group(self.client, self.stream, self.group)


def failed(result) -> str | None:
    if isinstance(result, dict) and result.get("type") == "error":
        return result.get("error")
    return None


class Driver:
    def __init__(self, client, streams: Streams, run_id: str, historian_group: str, reply_wait: float = REPLY_WAIT,
                 console=None):
        self.client, self.streams, self.run_id = client, streams, run_id
        self.historian_group = historian_group
        self.reply_wait, self.console = reply_wait, console
        group = f"local-run-driver-{run_id}"
        self.sim = Reader(client, streams.sim_output, group)
        self.agent = Reader(client, streams.agent_output, group)
        self.opened = False
        self.requests = 0
        self.pending = None
        self.skill = None  # the teacher the historian was last told of
        # What was written to the episode stream and not yet handed to the historian, in order:
        # [entry id, or None when the write's answer was lost, fields, the skill in effect]. A
        # Redis that lost its data gets them again; the historian's file keeps each step once.
        self.unconfirmed: list[list] = []

    def skill_marker(self, teacher: str) -> dict:
        return {"data": json.dumps({"type": "skill_training_started", "skill_name": teacher})}

    async def send(self, *written: tuple[dict, str]) -> None:
        """Writes (fields, skill in effect) entries in order. All are kept before the first write,
        so a write that fails leaves the others to be written again, not lost."""
        entries = [[None, fields, skill] for fields, skill in written]
        self.unconfirmed.extend(entries)
        for entry in entries:
            entry[0] = await self.client.xadd(self.streams.episodes, entry[1])
        if len(self.unconfirmed) >= CONFIRM_EVERY:
            await self.confirm()

    async def confirm(self) -> None:
        """Forgets the records the historian was handed. Its group's last delivered id is only
        compared while the driver's own group still exists: then Redis lost nothing since the
        records were written, and the id is one of the same stream."""
        async with self.client.pipeline(transaction=True) as pipe:
            pipe.xinfo_groups(self.streams.sim_output)
            pipe.xinfo_groups(self.streams.episodes)
            own, historian = await pipe.execute(raise_on_error=False)
        if isinstance(own, Exception) or not any(g["name"].decode() == self.sim.group for g in own):
            return  # lost: the next read says so, and recover() writes them again
        if isinstance(historian, Exception):
            return
        handed = next((g["last-delivered-id"] for g in historian if g["name"].decode() == self.historian_group), None)
        if handed is None:
            return
        last = entry_order(handed)
        while self.unconfirmed and self.unconfirmed[0][0] is not None and entry_order(self.unconfirmed[0][0]) <= last:
            self.unconfirmed.pop(0)

    async def recover(self) -> bool:
        """After Redis came back: the driver's groups made again where Redis lost them (the
        runtime's recovery), and the step records the historian may not have been handed written
        again. True when Redis had lost its data."""
        lost = False
        for reader in (self.sim, self.agent):
            if self.opened and not await reader.exists():
                await reader.make_again()
                lost = True
        entries = [entry for entry in self.unconfirmed if lost or entry[0] is None]
        if not entries:
            return lost
        for entry in entries:
            entry[0] = None
        # The historian writes a record under the skill it was told of last: each record written
        # again follows the skill in effect when it was first written, and the driver's goes last.
        await self.client.xadd(self.streams.episodes, self.skill_marker(entries[0][2]))
        for entry in entries:
            entry[0] = await self.client.xadd(self.streams.episodes, entry[1])
        if entries[-1][2] != self.skill:
            await self.client.xadd(self.streams.episodes, self.skill_marker(self.skill))
        return lost

    async def resume(self) -> None:
        """What an outage ends with: the driver's groups and lost records back, and a write that
        goes through (a Redis that refuses writes answers pings all along). The probe key lives a
        millisecond."""
        await self.recover()
        await self.client.set(f"nuvra.local-run.probe.{self.run_id}", b"", px=1)

    async def request(self, data: dict) -> tuple[dict, dict]:
        """Writes one simulator request; returns the simulator's and the agent's answers to it."""
        if not self.opened:
            # The groups exist before the first request, so no reply is trimmed unread.
            await asyncio.gather(self.sim.open(), self.agent.open())
            self.opened = True
        self.requests += 1
        correlation_id = f"{data['episode_id']}-{self.requests}"
        data = {"sim_id": SIM_ID, "request_id": correlation_id, **data}
        request_id = await self.client.xadd(self.streams.sim_input,
                                            {"data": json.dumps(data), "correlation_id": correlation_id})

        refused = []

        async def idle():
            # A Redis that refuses writes answers reads all along, while the nodes' replies wait for it.
            from redis.exceptions import RedisError

            try:
                await self.client.set(f"nuvra.local-run.probe.{self.run_id}", b"", px=1)
            except RedisError as e:
                if not is_refusal(e):
                    raise
                refused.append(e)

        async def late(who):
            named = REDIS_REFUSING if refused else await self.who_is_late(correlation_id, request_id, who)
            if self.console is not None:
                from nuvra_core.examples.local_run.stopping import say

                say(self.console, f"{named} has not answered for {min(LATE_AFTER, self.reply_wait / 2):g} s: the run "
                                  f"waits for it, at most {self.reply_wait:g} s", "yellow")
            return named

        agent = await self.agent.reply_to(correlation_id, "agent node", self.reply_wait, late, idle)
        sim = await self.sim.reply_to(correlation_id, "simulator node", self.reply_wait, late, idle)
        return sim, agent

    async def who_is_late(self, correlation_id: str, request_id, who: str) -> str:
        """The agent node answers the simulator node's reply: when that reply is not there yet,
        the simulator node is late, or the simulator behind it while the node holds the request."""
        from redis.exceptions import RedisError

        try:
            replies = await self.client.xrevrange(self.streams.sim_output, count=CONFIRM_EVERY)
            if any(fields.get(b"correlation_id", b"").decode() == correlation_id for _, fields in replies):
                return f"the {who}"
            held = []
            for group in await self.client.xinfo_groups(self.streams.sim_input):
                held += await self.client.xpending_range(self.streams.sim_input, group["name"], min=request_id,
                                                         max=request_id, count=1)
        except (RedisError, OSError):  # Redis away: the next read says so
            return f"the {who}"
        if held:
            return SIMULATOR_LATE
        return "the simulator node"

    async def record(self, episode: Episode, teacher: str, action, sim: dict, agent: dict) -> None:
        """One step record for the historian: the action, the observation it led to and the acting
        teacher's judgement of it. The teacher goes first as the skill in effect, which the
        historian writes in each row's skill column."""
        observation, step = sim["result"], agent["result"]
        written = []
        if teacher != self.skill:
            self.skill = teacher  # told now or, should the write be lost, with the records written again
            written.append((self.skill_marker(teacher), teacher))
        sim_side = {"observation": observation["sim_sensors"]["readings"], "sensor_names": READING_NAMES,
                    "sim_terminated": observation["sim_terminated"], "truncated": observation["truncated"],
                    "info": observation["info"]}
        agent_side = {"nuvra_obs": step["nuvra_obs"], "teacher_reward": step["teacher_reward"],
                      "teacher_terminated": step["teacher_terminated"], "truncated": step["truncated"],
                      "action": [action], "teacher": teacher}
        record = {"episode_id": episode.episode_id, "step_number": episode.steps, "run_id": self.run_id,
                  "timestamp": time.time(), "sim_data": {"sim_id": SIM_ID, "result": sim_side},
                  "skill_data": {"result": agent_side}}
        written.append(({"data": json.dumps(record)}, teacher))
        await self.send(*written)

    async def count(self, episode: Episode, tally, teacher: str, action, sim: dict, agent: dict) -> None:
        reward = agent["result"]["teacher_reward"]
        lost = None
        try:
            await self.record(episode, teacher, action, sim, agent)
        except Exception as e:  # noqa: BLE001 - only a loss is ridden out
            if not is_loss(e):
                raise
            lost = e  # the record may have reached Redis; it is written again, and counted once
        episode.steps += 1
        episode.reward += reward
        tally.step(teacher, reward)
        if lost is not None:
            raise lost

    async def finish(self, timeout: float = 2.0) -> None:
        """Lets a step record that an interruption caught half-way reach the stream and the count."""
        if self.pending is not None and not self.pending.done():
            await asyncio.wait([self.pending], timeout=timeout)
        if self.pending is not None:
            # A Redis that stopped answering fails it later: the stop reports that in its own
            # lines, so its error is taken here rather than printed as a traceback at exit.
            self.pending.add_done_callback(lambda done: done.cancelled() or done.exception())

    async def episode(self, episode_id: str, tally, on_step=None) -> Episode:
        """Runs one episode, counted in `tally` (a report.RunResult) step by step, so an interrupted
        one counts too."""
        episode = Episode(episode_id)
        tally.current = episode
        sim, agent = await self.request({"type": "reset", "episode_id": episode_id})
        while True:
            check(sim, agent)
            teacher, action = agent["result"]["top_orchestrator_action"], agent["result"]["action"]
            sim, agent = await self.request({"type": "step", "episode_id": episode_id, "action": action})
            check(sim, agent)
            # A step is counted with its record: an interruption never splits the two.
            self.pending = asyncio.ensure_future(self.count(episode, tally, teacher, action, sim, agent))
            await asyncio.shield(self.pending)
            if on_step is not None:
                on_step(episode)
            if agent["done"] or sim["result"]["sim_terminated"] or sim["result"]["truncated"]:
                episode.ended, episode.terminated = True, bool(sim["result"]["sim_terminated"])
                episode.truncated = bool(sim["result"]["truncated"])
                tally.ended(episode)
                await self.confirm()
                # Locks the simulator: its answer has no result, which the agent answers as an error.
                await self.request({"type": "step", "episode_id": episode_id, "action": agent["result"]["action"],
                                    "done": True})
                return episode


def check(sim: dict, agent: dict) -> None:
    for side, answer in (("simulator", sim), ("agent", agent)):
        if error := failed(answer.get("result")) or failed(answer):
            raise RuntimeError(f"the {side} node failed: {error}")
