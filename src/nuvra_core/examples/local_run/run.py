"""The local run: one example orchestration end to end on this machine, with no outside service.

    python -m nuvra_core.examples.local_run [--episodes N] [--max-steps N] [--seed N]
                                            [--redis-url URL] [--outage-limit SECONDS]
                                            [--output-dir DIR] [--dry-run]

It starts its own redis-server on a free loopback port, wanting a password made at its start
(unless --redis-url, or else $NUVRA_REDIS_URL, names one), loads
orchestration.json (a selector over two goal teachers), starts the demo simulator as a child
process with the kit's start helper, runs the simulator node, the agent node and the historian on
that Redis, and drives the episodes with the example's own driver. It shows a progress bar, then
a table of the run, reads the historian's Parquet file back and plots reward per episode beside it.
Ctrl-C, SIGTERM or a closed terminal stops everything within a few seconds and shows what ran,
ending like a finished run. A Redis that goes away, loses its data or refuses writes is waited for
as the nodes wait for it; the episode it cut counts as partial, and only past --outage-limit does
the run end. A node that does not answer is waited for as long, and named. Every ending shows the
tables of what ran. Without --verbose the kit's warnings go to a log file in the output folder.
Rows the historian could not write stay on an outside Redis (and are said to). A run on an
outside Redis keeps an owner key there, so that a later run removes what a killed one left; a
later run in the same output folder also finishes the file of a killed one.

--dry-run runs the trainer start-up's dry run on the same orchestration instead.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import datetime
import json
import logging
import os
import sys
import tempfile
import time
import traceback
import urllib.parse
import uuid
from pathlib import Path

from nuvra_core.examples.local_run.folders import make_folders, remove_made
from nuvra_core.examples.local_run.outage import LONGEST_OUTAGE_LIMIT, OUTAGE_LIMIT
from nuvra_core.examples.local_run.stopping import (
    Interrupts,
    RunError,
    Stack,
    gone_current_folder,
    printable_streams,
    say,
    shown_name,
)

HERE = Path(__file__).parent
DOCUMENT = HERE / "orchestration.json"
HISTORIAN_WAIT = 10.0
ANSWER_WAIT = 1.0  # a Redis that does not answer a ping within this is taken as gone
# The nodes' Redis commands fail after this instead of hanging on a Redis that stopped answering;
# their blocking reads wait at most half a second.
NODE_SOCKET_TIMEOUT = 2.0
# Step records the historian holds before it writes them and acknowledges their entries: what
# the episode stream keeps beyond a trimming pass.
HISTORIAN_BATCH = 500
# Seconds for the whole stop when Redis stopped answering, the stop steps on Redis skipped: the
# historian's own shutdown then takes two of its socket time-outs (its last read, its last
# acknowledgement) before its file is written.
AWAY_BUDGET = 5.0
WRITE_AGAIN = 10.0  # seconds the job's own Redis waits for rows its historian could not write
STALLED_NODES_STOP = 1.0  # seconds for the nodes to stop when the simulator stalled
SIMULATOR_STOP = 1.0  # seconds the demo simulator has to end on terminate before it is killed
# Seconds the demo simulator child has to listen while it lives: an interpreter that imports gRPC
# and the kit takes many times its idle time on a busy machine.
SIMULATOR_START = 60.0


class OneLineParser(argparse.ArgumentParser):
    """Refuses an option in one line naming it (no usage block: --help gives that), exit 2."""

    def error(self, message):
        hint = " (--help lists the options)" if message.startswith("unrecognized arguments") else ""
        self.exit(2, f"error: {message}{hint}\n")


def as_written(seconds: float) -> str:
    """A number as people write it: 1e9, not 1e+09."""
    text = f"{seconds:g}"
    mantissa, e, exponent = text.partition("e")
    return f"{mantissa}e{int(exponent)}" if e else text


def outage_bound() -> str:
    years = LONGEST_OUTAGE_LIMIT / (365.25 * 86400)
    return f"{as_written(LONGEST_OUTAGE_LIMIT)} s, about {int(years)} years"


REDIS_URL_VARIABLE = "NUVRA_REDIS_URL"  # the settings' own: a password there stays off the command line


def parse(argv):
    p = OneLineParser(prog="python -m nuvra_core.examples.local_run", description=__doc__.split("\n\n")[0])
    p.add_argument("--episodes", type=int, default=5, help="episodes to run, at least 1 (default 5)")
    p.add_argument("--max-steps", type=int, default=40,
                   help="steps per episode, a step being one action applied to the simulator: the simulator "
                        "truncates an episode after N of them, at least 1 (default 40); the Parquet file has one row per step")
    p.add_argument("--seed", type=int, default=7, help="seed of the selector's choices (default 7)")
    p.add_argument("--redis-url",
                   help="use this Redis instead of starting one, given as redis://[:PASSWORD@]host:port/DB, "
                        "rediss://... for TLS, or unix://[:PASSWORD@]/path/redis.sock?db=DB; the run deletes the "
                        f"streams it created there when it ends (default: ${REDIS_URL_VARIABLE} when set, which keeps "
                        "a password off the command line; else a redis-server of the run's own on a free loopback "
                        "port, with a password made at its start, stopped when the run ends)")
    p.add_argument("--output-dir", default="runs/local",
                   help="where the Parquet file and the plot go (default runs/local, under the current folder)")
    p.add_argument("--outage-limit", type=float, default=OUTAGE_LIMIT, metavar="SECONDS",
                   help="how long Redis may stay away (or lose its data and not answer) before the run ends "
                        f"(default {OUTAGE_LIMIT:g}, at most {outage_bound()}); shorter outages are ridden "
                        "out, the episode they cut counting as partial")
    p.add_argument("--dry-run", action="store_true",
                   help="run the trainer start-up's dry run instead: check the orchestration and write the job "
                        "configuration dry-run-<id>.json in --output-dir, training nothing (default: off, the "
                        "episodes run)")
    p.add_argument("--verbose", action="store_true",
                   help="show the kit's log lines on the terminal, and the traceback of an error (default: off, "
                        "the kit's warnings and errors go to local-run-<id>.log in --output-dir)")
    args = p.parse_args(argv)
    for option, value in (("--episodes", args.episodes), ("--max-steps", args.max_steps)):
        if value < 1:
            p.error(f"{option} must be at least 1, not {value}")
    if not 0 < args.outage_limit <= LONGEST_OUTAGE_LIMIT:  # NaN and infinity fail here too
        p.error(f"--outage-limit must be a positive number of seconds, at most {outage_bound()}, "
                f"not {as_written(args.outage_limit)}")
    args.redis_url_from = "--redis-url"
    if args.redis_url is None and os.environ.get(REDIS_URL_VARIABLE):
        args.redis_url, args.redis_url_from = os.environ[REDIS_URL_VARIABLE], REDIS_URL_VARIABLE
    return args


# The longest names the run writes in the output folder: the historian's parts folder and a part
# being written in it. A folder where these cannot be made is refused before anything starts.
LONGEST_FOLDER = "v2_event_historian_00000000_local-run.parquet.parts"
LONGEST_FILE = "part-00000.parquet.writing"


def output_dir(value: str) -> tuple[Path, list[Path]]:
    """The output folder, made and found writable, for the names the run writes, before anything
    starts; and the folders that making it made, outermost first (none when it was there)."""
    if not value:
        raise RunError("--output-dir is empty: name a folder (default runs/local)")
    shown = shown_name(value)
    try:
        path = Path(value).absolute()
    except FileNotFoundError:  # the current folder is gone
        raise RunError(f"--output-dir {shown}: the current folder {gone_current_folder()} was deleted") from None
    try:
        # The file names the run writes go through Redis, the historian and the table as text.
        str(path).encode("utf-8")
    except UnicodeEncodeError:
        raise RunError(f"--output-dir {shown}: the path {shown_name(str(path))} is not valid UTF-8, which the "
                       "run's files cannot be named in: choose a folder whose name is") from None
    made: list[Path] = []
    try:
        if path.exists() and not path.is_dir():
            raise RunError(f"--output-dir {shown}: {path} is a file, not a folder")
        made = make_folders(path)
        with tempfile.TemporaryDirectory(dir=path, prefix=LONGEST_FOLDER) as probe:
            (Path(probe) / LONGEST_FILE).write_bytes(b"")
    except (NotADirectoryError, FileExistsError):
        remove_made(made)
        raise RunError(f"--output-dir {shown}: a part of {path} is a file, not a folder") from None
    except OSError as e:
        remove_made(made)
        raise RunError(f"--output-dir {shown}: cannot write in {path}: {e.strerror or e}") from None
    return path, made


def _secret_free(text: str, url: str) -> str:
    """`text` (an error's text) with the URL's password masked wherever it is quoted."""
    password = urllib.parse.urlsplit(url).password if "@" in url else None
    return text.replace(password, "**********") if password else text


def checked_redis_url(value: str, origin: str = "--redis-url") -> str:
    """A URL redis-py takes (redis://, rediss://, unix://), whose database is an integer from 0 up."""
    import redis.asyncio as aioredis

    from nuvra_core.networking.wirekit import redacted_url

    shown = redacted_url(value)
    try:
        aioredis.from_url(value)
        parts = urllib.parse.urlsplit(value)
    except ValueError as e:
        raise RunError(f"{origin} {shown} is not a Redis URL: {_secret_free(str(e), value)}") from None
    databases = [v for k, v in urllib.parse.parse_qsl(parts.query) if k == "db"]
    if parts.scheme != "unix" and parts.path.strip("/"):
        databases.append(urllib.parse.unquote(parts.path.strip("/")))
    for db in databases:
        if not (db.isascii() and db.isdigit()):
            raise RunError(f"{origin} {shown}: the database must be an integer from 0 up, not {db!r}")
    return value


def with_socket_timeout(url: str) -> str:
    """The URL with the nodes' socket time-out added in its own form (a unix:// URL stays one)."""
    base, hash_, fragment = url.partition("#")
    if any(key == "socket_timeout" for key, _ in urllib.parse.parse_qsl(urllib.parse.urlsplit(base).query)):
        return url
    joint = "" if base.endswith(("?", "&")) else "&" if "?" in base else "?"
    return f"{base}{joint}socket_timeout={NODE_SOCKET_TIMEOUT:g}{hash_}{fragment}"


async def reachable(client, url: str) -> None:
    """Refuses, in one line, a Redis that cannot be reached, wants a password, or is not Redis."""
    from redis.exceptions import AuthenticationError, InvalidResponse, RedisError
    from redis.exceptions import TimeoutError as RedisTimeoutError

    from nuvra_core.networking.wirekit import redacted_url

    shown = redacted_url(url)
    try:
        answered = await asyncio.wait_for(client.ping(), 5.0)
    except (TimeoutError, RedisTimeoutError):  # this wait, or the client's own connect or socket time-out
        tls = " (a TLS handshake no one answered: is it a plain Redis? then use redis://)" \
            if url.startswith("rediss://") else ""
        raise RunError(f"cannot reach Redis at {shown}: no answer in time{tls}") from None
    except InvalidResponse:  # it speaks another protocol (HTTP, SSH, ...)
        answered = False
    except (OSError, RedisError) as e:
        if cause_of(e, AuthenticationError) is None:  # older clients wrap it on a unix socket
            raise RunError(f"cannot reach Redis at {shown}: {_secret_free(reason(e), url)}") from None
        if urllib.parse.urlsplit(url).password is None and "password=" not in url:
            scheme = urllib.parse.urlsplit(url).scheme
            form = "unix://:PASSWORD@/path/redis.sock" if scheme == "unix" else f"{scheme}://:PASSWORD@host:port"
            raise RunError(f"Redis at {shown} requires a password: give it in --redis-url ({form})") from None
        raise RunError(f"cannot reach Redis at {shown}: wrong password") from None
    except Exception:  # noqa: BLE001 - the client choked on the answer: whatever is there is no Redis
        answered = False
    if answered is not True:
        raise RunError(f"Redis at {shown} did not answer as a Redis server: is another program on that port?")


def cause_of(error: BaseException, kind) -> BaseException | None:
    """The error itself, or the first of its causes (or the errors it was raised in) that is a `kind`."""
    seen, hops = error, 0
    while seen is not None and hops < 100:
        if isinstance(seen, kind):
            return seen
        seen, hops = seen.__cause__ or seen.__context__, hops + 1
    return None


def reason(error: BaseException) -> str:
    """An error's text, down its causes until one says something (an SSL error often says little);
    a TLS error's own where there is one, for the client's line around it may say no more than
    "Error 1 connecting to host:port. 1."."""
    import ssl

    tls = cause_of(error, ssl.SSLError)
    seen = error if tls is None or not str(tls).strip() else tls
    while seen is not None:
        text = str(seen).strip()
        if text:
            return text if seen is error else f"{text} ({type(seen).__name__})"
        seen = seen.__cause__ or seen.__context__
    return type(error).__name__


async def answers(client) -> bool:
    from redis.exceptions import RedisError

    try:
        await asyncio.wait_for(client.ping(), ANSWER_WAIT)
        return True
    except (OSError, RedisError, TimeoutError):
        return False


async def stopped_answering(client, own, away: bool) -> bool:
    """Whether Redis is away (`away`, or no answer to a ping now). The run's own (`own`, when it
    runs one) is then ended at once: it ends with the run anyway, and the nodes' last calls on it
    then fail at once instead of on their socket time-outs."""
    away = away or not await answers(client)
    if away and own is not None:
        own.kill()
    return away


class Nodes:
    """The run's event nodes, stopped together so that a Redis that stopped answering costs its
    time-out once, not once per node."""

    def __init__(self):
        self.running = []

    async def start(self, what, processor):
        task = asyncio.create_task(processor.start(), name=what)
        self.running.append((what, processor, task))
        while not processor._is_running:
            if task.done():
                task.result()
            await asyncio.sleep(0.01)

    async def unstarted(self, processor) -> None:
        """Disconnects `processor` when it was made ready and never started: a started node's
        own stop does that."""
        if processor._is_initialized and all(started is not processor for _, started, _ in self.running):
            await processor.disconnect()

    async def stop(self) -> list[str]:
        """Stops every node; returns the names of those that did not stop."""
        async def one(what, processor, task):
            try:
                await processor.stop()
                await asyncio.shield(task)
                return None
            except asyncio.CancelledError:
                task.cancel()  # out of time: the node's own shutdown still writes what it holds
                done, _ = await asyncio.wait([task], timeout=2.0)
                return None if done else what

        return [what for what in await asyncio.gather(*(one(*node) for node in self.running)) if what]


async def historian_caught_up(client, stream, group, last_id, timeout):
    """Waits until the historian's group was handed the last step record."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        groups = {g["name"].decode(): g for g in await client.xinfo_groups(stream)}
        if group in groups and groups[group]["last-delivered-id"].decode() == last_id:
            return True
        await asyncio.sleep(0.05)
    return False


async def hand_over(client, streams, group) -> str | None:
    """Lets the historian take every step record before it stops; says why when it cannot."""
    last = await client.xinfo_stream(streams.episodes) if await client.exists(streams.episodes) else None
    if last is not None and last["last-generated-id"] is not None:
        if not await historian_caught_up(client, streams.episodes, group, last["last-generated-id"].decode(),
                                         HISTORIAN_WAIT):
            return "the historian did not take every step record in time"
    return None


async def run_local(args, console, progress, result, interrupts) -> None:
    """Runs the episodes into `result`, which keeps what ran should the run be cancelled."""
    import redis.asyncio as aioredis

    from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext
    from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor
    from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
    from nuvra_core.networking.sim import worldhostkit
    from nuvra_core.networking.sim.v2.worldrelay import EventSimProcessor
    from nuvra_core.networking.wirekit import get_free_port, redacted_url
    from nuvra_core.orchestration import Orchestration

    from nuvra_core.examples.local_run.driver import SIMULATOR_LATE, Driver, NoAnswer, Streams, is_loss
    from nuvra_core.examples.local_run.lanes import lane_component
    from nuvra_core.examples.local_run.leftovers import Owner, finish_kept_rows, sweep_dead_runs
    from nuvra_core.examples.local_run.leftovers import historian_group as group_of
    from nuvra_core.examples.local_run.outage import Outage, RedisGone
    from nuvra_core.examples.local_run.ownredis import OwnRedis
    from nuvra_core.examples.local_run.trimming import Trimming

    stack = Stack(console)
    run = args.run_id
    streams = Streams.for_run(run)
    historian_group = group_of(run)
    historian = owner = own = None
    away = False  # Redis stopped answering: nothing more is asked of it
    reached = asked = False  # Redis answered as one at the start; the stop asked if it still does
    stalled = False  # the simulator stopped answering
    try:
        url = args.redis_url
        if url is None:
            own = OwnRedis(get_free_port())
            stack.push("redis-server", own.stop, blocking=True)
            url = own.url
        # Its commands fail within seconds on a Redis that stopped answering, as the nodes' do.
        client = aioredis.from_url(with_socket_timeout(url))
        stack.push("the Redis client", lambda: client.aclose())
        if args.redis_url is None:
            await own.ready(client)
        await reachable(client, url)
        reached = True
        if args.redis_url is not None:
            dead, kept = await sweep_dead_runs(client)
            finished = await finish_kept_rows(client, str(args.output_dir))
            kept = [(gone_run, waiting) for gone_run, waiting in kept if gone_run not in finished]
            if dead:
                say(console, f"removed the streams and groups that {len(dead)} run(s) whose main job is gone left "
                             f"on Redis at {redacted_url(url)}: {', '.join(dead)}")
            for gone_run, waiting in kept:
                gone_streams = Streams.for_run(gone_run)
                say(console, f"kept the episode stream of run {gone_run}, whose main job is gone: {waiting} entries "
                             f"its historian had not written wait on Redis at {redacted_url(url)} in stream "
                             f"{gone_streams.episodes}, group {group_of(gone_run)}")
            for line in finished.values():
                say(console, line)
            owner = Owner(client, run, args.outage_limit)
            await owner.claim()

        async def leave_redis():
            await settle_streams(client, url, owner, streams, historian, historian_group, result, away)

        # Whatever the run created on Redis goes when it ends (a stream takes its groups along),
        # unless it holds rows the historian could not write.
        stack.push("deleting this run's streams on Redis", leave_redis)
        if owner is not None:
            owner.start()
            stack.push("the owner key's refresh", owner.stop)
        trimming = Trimming(client, streams)
        # Its last pass runs after the historian's stop.
        stack.push("stream trimming", lambda: trimming.stop(last_pass=not away))
        trimming.start()

        orchestration = Orchestration.from_json(json.loads(DOCUMENT.read_text()))
        await orchestration.init()

        port = get_free_port()
        try:
            server = await worldhostkit.create_server(protocol="grpc", host="127.0.0.1", port=port,
                                                      env_init={"max_steps": args.max_steps},
                                                      start_timeout=SIMULATOR_START)
        except TimeoutError:
            raise RunError(f"the demo simulator did not listen on 127.0.0.1:{port} within {SIMULATOR_START:g} s") from None
        stack.push("the demo simulator", lambda: stop_simulator(worldhostkit, server))

        node_url = with_socket_timeout(url)
        context = AgentProcessorContext()
        context.orchestration, context.agent = orchestration, orchestration.get_top_agent()
        sim_node = EventSimProcessor(env_init={"sim_address": f"127.0.0.1:{port}"}, redis_url=node_url,
                                     input_topic=streams.sim_input, output_topic=streams.sim_output,
                                     consumer_group=f"nuvra-sim-consumer-group-{run}")
        agent_node = EventAgentProcessor(context, lane_component(args.seed), redis_url=node_url,
                                         input_topic=streams.sim_output, output_topic=streams.agent_output,
                                         consumer_group=f"nuvra-agent-consumer-group-{run}")
        historian = EventHistorianProcessor(redis_url=node_url, input_topic=streams.episodes,
                                            output_topic=streams.episodes, consumer_group=historian_group,
                                            output_path=str(args.output_dir), skill_name="local-run",
                                            training_results_topic=None, max_pending_rows=HISTORIAN_BATCH)
        historian.run_id = run  # the file's name and its rows name the same run
        nodes = Nodes()
        # A stop while the others start up: the historian's start-up made its folders in the
        # output folder, which only its stop (or this) takes back.
        stack.push("the historian's folders", lambda: nodes.unstarted(historian))
        await asyncio.gather(sim_node.init(), agent_node.init(), historian.init())
        stack.push("the simulator's connection", lambda: close_sim_clients(sim_node))
        stack.push("the event nodes", nodes.stop)
        await nodes.start("the historian", historian)
        await nodes.start("the simulator node", sim_node)
        await nodes.start("the agent node", agent_node)

        driver = Driver(client, streams, run, historian_group, reply_wait=args.outage_limit, console=console)
        outage = Outage(client, url, console, args.outage_limit)
        task = progress.add_task("episodes", total=args.episodes, steps=0)
        started = time.perf_counter()
        try:
            def shown(episode):
                progress.update(task, steps=result.steps)

            # An episode a Redis loss cut short is not one of those asked for: another follows.
            k = 0
            while len(result.rewards) < args.episodes:
                try:
                    await driver.episode(f"episode-{run}-{k}", result, shown)
                except Exception as e:  # noqa: BLE001 - a loss is ridden out, anything else ends the run
                    if not is_loss(e):
                        raise
                    # The episode under way counts as partial; once Redis is back (and the
                    # driver's groups and the step records it may have lost are written
                    # again) the run goes on.
                    result.cut_short()
                    await outage.ride_out(e, driver.resume)
                k += 1
                progress.update(task, completed=len(result.rewards), steps=result.steps)
        except (RedisGone, NoAnswer) as e:
            result.notes.append(str(e))
            result.failed = True
            away = isinstance(e, RedisGone)
            if isinstance(e, NoAnswer) and e.who == SIMULATOR_LATE:
                stalled = True
        finally:
            interrupts.stopping = True
            result.seconds = time.perf_counter() - started
            # A Redis that does not answer is asked nothing more: the stop keeps to its bound.
            away, asked = await stopped_answering(client, own, away), True
            await driver.finish(timeout=0.5 if away else 2.0)
            # The bar's last count is the table's, a step an interruption caught half-way among them.
            progress.update(task, completed=len(result.rewards), steps=result.steps)
            if away:
                result.notes.append("Redis stopped answering: the historian file may lack the last step records")
            else:
                await resend_lost(client, driver)
                # Every recorded step reaches the Parquet file before the historian stops.
                if note := await hand_over(client, streams, historian_group):
                    result.notes.append(note)
            if args.redis_url is None:
                await write_again(historian)
            result.parquet = historian._output_file
    finally:
        interrupts.stopping = True
        if reached and not asked:  # stopped before the episodes ran
            away = await stopped_answering(client, own, away)
        if stalled:
            # The simulator node waits on it and would hold the stop: the nodes get a short
            # bound (then their work is cancelled, their shutdown still writing what they hold),
            # and the simulator goes before the rest.
            await stack.first("the event nodes", STALLED_NODES_STOP)
            await stack.first("the demo simulator", SIMULATOR_STOP * 2)
        await stack.close(AWAY_BUDGET if away else None)


async def write_again(historian, bound: float = WRITE_AGAIN) -> None:
    """The job's own Redis ends with the job, and the rows not written with it: their write is
    tried again for a while first (a disk that fills may free up)."""
    deadline = time.monotonic() + bound
    while True:
        await historian._drain_pending()
        if historian.unwritten_rows == 0 or time.monotonic() >= deadline:
            return
        await asyncio.sleep(min(1.0, max(deadline - time.monotonic(), 0.0)))


async def settle_streams(client, url, owner, streams, historian, group, result, away) -> None:
    """Deletes the run's streams, or keeps the one holding rows the historian could not write
    and says where they wait (on the job's own Redis they are lost with it). A Redis that does
    not answer is asked nothing: on an outside one the owner key runs out, and a later run
    removes the streams."""
    from nuvra_core.networking.wirekit import redacted_url

    unwritten = historian.unwritten_rows if historian is not None else 0
    if unwritten:
        result.unwritten, result.failed = unwritten, True
        if owner is None:
            result.notes.append(f"{unwritten} rows were not written and are lost: the run's own Redis ended with it")
        else:
            result.notes.append(f"{unwritten} rows were not written: they wait on Redis at {redacted_url(url)} in "
                                f"stream {streams.episodes}, group {group}")
    if away:
        if owner is not None and not unwritten:
            result.notes.append(f"the run's streams stay on Redis at {redacted_url(url)}: it did not answer")
    elif unwritten and owner is not None:
        await owner.keep(streams, unwritten)
    elif owner is not None:
        await owner.release(streams)
    else:
        await client.delete(*streams.all())


async def resend_lost(client, driver) -> None:
    """A stop that came during an outage: where Redis answers again, the step records it may have
    lost are written again, so what the table counts reaches the file."""
    from nuvra_core.examples.local_run.driver import is_loss

    if not driver.unconfirmed:
        return
    try:
        await driver.recover()
    except Exception as e:  # noqa: BLE001 - Redis away again: the stop's own lines say what is missing
        if not is_loss(e):
            raise


async def stop_simulator(worldhostkit, server) -> None:
    """The kit's stop (terminate, kill after its grace time), cut short for a simulator that
    does not end on terminate (one stalled, or stopped by SIGSTOP): it is killed."""
    stopping = asyncio.ensure_future(worldhostkit.stop_sim(server))
    try:
        await asyncio.wait_for(asyncio.shield(stopping), SIMULATOR_STOP)
    except TimeoutError:
        with contextlib.suppress(ProcessLookupError):
            server.kill()
        await stopping
    except asyncio.CancelledError:  # the stop's budget ran out first
        with contextlib.suppress(ProcessLookupError):
            server.kill()
        raise


async def close_sim_clients(sim_node):
    for part in sim_node.get_all_worldparts().values():
        if part.sim_client is not None:
            await part.sim_client.disconnect()


def dry_run(args, console) -> int:
    """The trainer start-up's dry run on the same orchestration: checks it and writes the job
    configuration, training nothing."""
    from nuvra_core.orchestration import Orchestration

    from nuvra_core.examples.local_run.trainer import DryRunTrainer, dry_run_config

    file = f"dry-run-{args.run_id}.json"
    trainer = DryRunTrainer(dry_run_config(str(args.output_dir), file))

    async def start():
        orchestration = Orchestration.from_json(json.loads(DOCUMENT.read_text()))
        await trainer.init(orchestration, 1)

    asyncio.run(start())
    path = args.output_dir / file
    say(console, f"Dry run {args.run_id}: the job configuration was written to {path}")
    say(console, "It is what a cluster job of this orchestration would run: its flags.dry_run_enabled is false "
                 "and its active_working_directory is the job's own default, not this dry run's.")
    return 0


PLAIN_PROGRESS_EVERY = 2.0  # seconds between the progress lines where no bar can be drawn


def progress_line(task) -> str:
    elapsed = datetime.timedelta(seconds=int(task.elapsed or 0))
    return f"episodes {task.completed:g}/{task.total:g} {task.fields['steps']} steps {elapsed}"


async def plain_progress(console, progress) -> None:
    """Where no bar can be drawn (a file, a pipe): a plain line every few seconds."""
    while True:
        await asyncio.sleep(PLAIN_PROGRESS_EVERY)
        for task in progress.tasks:
            say(console, progress_line(task))


@contextlib.contextmanager
def logs_above_the_bar():
    """While the bar is drawn, the kit's terminal log lines (--verbose) go through the bar's
    console, which prints them above it: written straight to the terminal, a line is glued to the bar."""
    from rich.file_proxy import FileProxy

    proxy = sys.stderr
    if not isinstance(proxy, FileProxy):
        yield
        return
    moved = [h for h in logging.getLogger("nuvra_core").handlers
             if type(h) is logging.StreamHandler and h.stream is proxy.rich_proxied_file]
    for handler in moved:
        handler.setStream(proxy)
    try:
        yield
    finally:
        for handler in moved:
            handler.setStream(proxy.rich_proxied_file)


def draws_a_bar(console) -> bool:
    """A terminal that can redraw a line (not a file, a pipe, or TERM=dumb) shows the bar."""
    return console.is_terminal and not console.is_dumb_terminal


def progress_display(console):
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn
    from rich.table import Column

    # The counts never give way: the bar does, then the label.
    whole = Column(no_wrap=True)
    return Progress(TextColumn("[bold]{task.description}", table_column=Column(overflow="ellipsis", no_wrap=True)),
                    BarColumn(bar_width=None, table_column=Column(ratio=1)), MofNCompleteColumn(table_column=whole),
                    TextColumn("{task.fields[steps]} steps", table_column=whole.copy()),
                    TimeElapsedColumn(table_column=whole.copy()), console=console, disable=not draws_a_bar(console))


async def interruptible(args, console, interrupts, result) -> None:
    interrupts.watch(asyncio.current_task())
    progress = progress_display(console)
    ticker = None if draws_a_bar(console) else asyncio.create_task(plain_progress(console, progress))
    # Only a bar is started and stopped: rich before 14.3 ends a display it never drew with an empty line.
    shown = progress if ticker is None else contextlib.nullcontext()
    try:
        with shown, logs_above_the_bar():
            await run_local(args, console, progress, result, interrupts)
    except asyncio.CancelledError:
        if interrupts.signal is None:
            raise
        asyncio.current_task().uncancel()
    finally:
        interrupts.stop_watching()
        if ticker is not None:
            ticker.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await ticker
            for task in progress.tasks:  # the last count, as the bar ends with it
                say(console, progress_line(task))


def run(args, console, interrupts) -> int:
    """The run in its output folder. One that fails before its first step removes the folders it
    made on the way to it (as far as they hold nothing), so nothing is left of it but its error line."""
    from nuvra_core.examples.local_run.report import RunResult

    args.output_dir, made = output_dir(args.output_dir)
    result = RunResult()
    code = 1
    try:
        code = run_in_folder(args, console, interrupts, result)
    finally:
        if code != 0 and result.steps == 0:
            remove_made(made)
    return code


def run_in_folder(args, console, interrupts, result) -> int:
    from nuvra_core.examples.local_run.leftovers import recover_parts
    from nuvra_core.examples.local_run.report import plot, read_back, show

    if args.redis_url is not None:
        checked_redis_url(args.redis_url, getattr(args, "redis_url_from", "--redis-url"))
    args.run_id = uuid.uuid4().hex[:8]
    if args.dry_run:
        return dry_run(args, console)
    try:
        for line in recover_parts(str(args.output_dir)):
            say(console, line)
    except Exception as e:  # noqa: BLE001 - the run goes on, and the parts stay for another try
        say(console, f"could not finish the parts a killed run left in {args.output_dir}: {type(e).__name__}: {e}",
            "yellow")
    error = None
    with kit_log(args, console):
        try:
            if interrupts.signal is None:
                asyncio.run(interruptible(args, console, interrupts, result))
        except RunError:
            if result.steps == 0:
                raise  # a mistake found before anything ran: its one line is the whole story
            error = sys.exc_info()
        except Exception:  # noqa: BLE001 - said after the tables of what ran
            error = sys.exc_info()
        # Every ending shows what ran, then what ended it. What matplotlib says goes where the
        # kit's lines go.
        result.stopped_by = interrupts.name
        read_back(result)
        plot(result)
    show(result, console)
    if error is not None:
        raise error[1].with_traceback(error[2])
    lacking = result.stopped_by is None and result.steps > 0 and result.rows != result.steps
    return 1 if result.failed or result.plot_error or lacking else 0


class RunLogFile(logging.Handler):
    """The run's log file, a line at a time. A line the disk refuses (full, gone) leaves no part of
    itself there and is shown on the terminal instead: the line saying why the historian cannot
    write is the one a full disk would take."""

    def __init__(self, path: Path, console):
        super().__init__()
        self.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
        self.shown = logging.Formatter("%(levelname)s %(name)s: %(message)s")
        self.path, self.console = path, console
        self.written = self.refused = 0

    def emit(self, record):
        try:
            try:
                self.append((self.format(record) + "\n").encode("utf-8", "replace"))
                self.written += 1
            except OSError:
                self.refused += 1
                say(self.console, self.shown.format(record), "red" if record.levelno >= logging.ERROR else "yellow")
        except Exception:  # noqa: BLE001 - a record that cannot be formatted or shown, as logging handles it
            self.handleError(record)

    def append(self, line: bytes) -> None:
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            size = os.fstat(fd).st_size
            try:
                left = memoryview(line)
                while left:
                    left = left[os.write(fd, left):]
            except OSError:
                os.ftruncate(fd, size)  # a disk that took half the line keeps none of it
                raise
        finally:
            os.close(fd)

    def close(self):
        with contextlib.suppress(OSError):
            if self.path.stat().st_size == 0:
                self.path.unlink()  # made, then refused every line
        super().close()


@contextlib.contextmanager
def kit_log(args, console):
    """Without --verbose (or NUVRA_LOG_LEVEL) the kit's warnings and errors go to a log file in
    the output folder, not the terminal: what the run rides out it tells in its own lines."""
    if args.verbose or os.environ.get("NUVRA_LOG_LEVEL"):
        yield
        return
    package = logging.getLogger("nuvra_core")
    path = args.output_dir / f"local-run-{args.run_id}.log"
    to_file = RunLogFile(path, console)
    terminal = [h for h in package.handlers if type(h) is logging.StreamHandler]
    levels = [h.level for h in terminal]
    for handler in terminal:
        handler.setLevel(logging.CRITICAL + 1)
    plotting = logging.getLogger("matplotlib")  # its own lines too: a config folder it cannot write, say
    package.addHandler(to_file)
    plotting.addHandler(to_file)
    try:
        yield
    finally:
        plotting.removeHandler(to_file)
        package.removeHandler(to_file)
        to_file.close()
        for handler, level in zip(terminal, levels):
            handler.setLevel(level)
        if to_file.written:
            say(console, f"The kit logged {to_file.written} warning or error line(s): {path} (--verbose shows them "
                         "here)")
        if to_file.refused:
            which = f"{to_file.refused} more of the kit's" if to_file.written else f"The kit's {to_file.refused}"
            say(console, f"{which} warning or error line(s) could not be written to {path} (the disk refused "
                         "them): they are shown above")


def main(argv=None, console=None) -> int:
    from rich.console import Console

    args = parse(argv)
    if (gone := gone_current_folder()) is not None:
        print(f"error: the current folder {gone} was deleted: run from a folder that exists", file=sys.stderr)
        return 2
    from nuvra_core.examples.local_run.limits import shortfall, temporary_shortfall

    short = temporary_shortfall() or (None if args.dry_run else shortfall(own_redis=args.redis_url is None))
    if short is not None:
        print(f"error: {short}", file=sys.stderr)
        return 1
    if console is None:
        printable_streams()
        console = Console()
    from nuvra_core.examples.local_run.report import quiet_matplotlib_folder

    quiet_matplotlib_folder()  # before anything the run loads imports matplotlib
    with Interrupts(console) as interrupts:
        return logged(args, console, interrupts)


def logged(args, console, interrupts) -> int:
    import nuvra_core.utils.logger  # noqa: F401 - it sets the package level when loaded

    package = logging.getLogger("nuvra_core")
    level = package.level
    if not args.verbose and not os.environ.get("NUVRA_LOG_LEVEL"):
        package.setLevel(logging.WARNING)
    try:
        return run(args, console, interrupts)
    except RunError as e:
        if args.verbose:
            traceback.print_exc()
        print(f"error: {e}", file=sys.stderr)
        return 2
    except Exception as e:  # noqa: BLE001 - one line, the traceback with --verbose
        if args.verbose:
            traceback.print_exc()
        where = "" if args.verbose else " (--verbose shows where)"
        print(f"error: {type(e).__name__}: {e}{where}", file=sys.stderr)
        return 1
    finally:
        package.setLevel(level)  # a caller in this interpreter keeps its logging


if __name__ == "__main__":
    raise SystemExit(main())
