"""The local run: one example orchestration end to end on this machine, with no outside service.

    python -m nuvra_core.examples.local_run [--episodes N] [--max-steps N] [--seed N]
                                            [--redis-url URL] [--output-dir DIR] [--dry-run]

It starts its own redis-server on a free loopback port (unless --redis-url names one), loads
orchestration.json (a selector over two goal teachers), starts the demo simulator as a child
process with the kit's start helper, runs the simulator node, the agent node and the historian on
that Redis, and drives the episodes with the example's own driver. It shows a progress bar, then
a table of the run, reads the historian's Parquet file back and plots reward per episode beside it.
Ctrl-C stops everything within a few seconds and shows what ran, ending like a finished run.

--dry-run runs the trainer start-up's dry run on the same orchestration instead.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import shutil
import signal
import subprocess
import tempfile
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).parent
DOCUMENT = HERE / "orchestration.json"
HISTORIAN_WAIT = 10.0
# Step records the historian holds before it writes them and acknowledges their entries: what
# the episode stream keeps beyond a trimming pass.
HISTORIAN_BATCH = 500


def parse(argv):
    p = argparse.ArgumentParser(prog="python -m nuvra_core.examples.local_run", description=__doc__.split("\n\n")[0])
    p.add_argument("--episodes", type=int, default=5, help="episodes to run (default 5)")
    p.add_argument("--max-steps", type=int, default=40, help="steps after which an episode is truncated (default 40)")
    p.add_argument("--seed", type=int, default=7, help="seed of the selector's choices (default 7)")
    p.add_argument("--redis-url", help="use this Redis instead of starting one")
    p.add_argument("--output-dir", default="runs/local", help="where the Parquet file and the plot go")
    p.add_argument("--dry-run", action="store_true", help="run the trainer start-up's dry run instead")
    p.add_argument("--verbose", action="store_true", help="show the kit's log lines")
    args = p.parse_args(argv)
    if args.episodes < 1 or args.max_steps < 1:
        p.error("--episodes and --max-steps must be at least 1")
    return args


class OwnRedis:
    """A redis-server of this run on a free loopback port, in a session of its own (so the
    terminal's Ctrl-C leaves it to this process to stop), stopped by its pid."""

    def __init__(self, port: int):
        binary = shutil.which("redis-server")
        if binary is None:
            raise RuntimeError("redis-server is not installed: run scripts/setup.sh, or pass --redis-url")
        self.directory = tempfile.mkdtemp(prefix="nuvra-redis-")
        self.url = f"redis://127.0.0.1:{port}"
        self.process = subprocess.Popen(
            [binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.directory], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    async def ready(self, client, timeout: float = 10.0) -> None:
        from redis.exceptions import ConnectionError as RedisConnectionError

        deadline = time.monotonic() + timeout
        while True:
            try:
                await client.ping()
                return
            except (OSError, RedisConnectionError):
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"redis-server did not start at {self.url}") from None
                await asyncio.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        shutil.rmtree(self.directory, ignore_errors=True)


@dataclass
class RunResult:
    episodes: list = field(default_factory=list)
    seconds: float = 0.0
    parquet: str | None = None
    rows: int | None = None
    plot: str | None = None
    interrupted: bool = False

    @property
    def steps(self) -> int:
        return sum(e.steps for e in self.episodes)


class Stack:
    """What the run started, stopped in reverse order; a failing stop is reported and the
    others still run."""

    def __init__(self, console):
        self.console, self.stops = console, []

    def push(self, what: str, stop) -> None:
        self.stops.append((what, stop))

    async def close(self) -> None:
        while self.stops:
            what, stop = self.stops.pop()
            try:
                result = stop()
                if asyncio.iscoroutine(result):
                    await asyncio.wait_for(result, 15)
            except Exception as e:  # noqa: BLE001 - every resource gets its stop
                self.console.print(f"[red]stopping {what} failed: {type(e).__name__}: {e}[/red]")


async def start_processor(stack, what, processor):
    task = asyncio.create_task(processor.start(), name=what)

    async def stop():
        await processor.stop()
        await asyncio.wait_for(task, 10)

    stack.push(what, stop)
    while not processor._is_running:
        if task.done():
            task.result()
        await asyncio.sleep(0.01)


async def historian_caught_up(client, stream, group, last_id, timeout):
    """Waits until the historian's group was handed the last step record."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        groups = {g["name"].decode(): g for g in await client.xinfo_groups(stream)}
        if group in groups and groups[group]["last-delivered-id"].decode() == last_id:
            return True
        await asyncio.sleep(0.05)
    return False


async def run_local(args, console, progress, result: RunResult) -> RunResult:
    """Runs the episodes into `result`, which keeps what ran should the run be cancelled."""
    import redis.asyncio as aioredis

    from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext
    from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor
    from nuvra_core.networking.remote_historian.v2.ledgerrelay import EventHistorianProcessor
    from nuvra_core.networking.sim import worldhostkit
    from nuvra_core.networking.sim.v2.worldrelay import EventSimProcessor
    from nuvra_core.networking.wirekit import get_free_port
    from nuvra_core.orchestration import Orchestration

    from nuvra_core.examples.local_run.driver import Driver, Streams
    from nuvra_core.examples.local_run.lanes import lane_component
    from nuvra_core.examples.local_run.trimming import Trimming

    stack = Stack(console)
    run = uuid.uuid4().hex[:8]
    streams = Streams.for_run(run)
    historian_group = f"nuvra-historian-group-{run}"
    try:
        url = args.redis_url
        if url is None:
            redis = OwnRedis(get_free_port())
            stack.push("redis-server", redis.stop)
            url = redis.url
        client = aioredis.from_url(url)
        stack.push("the Redis client", client.aclose)
        if args.redis_url is None:
            await redis.ready(client)
        await client.ping()
        trimming = Trimming(client, streams)
        stack.push("stream trimming", trimming.stop)  # its last pass runs after the historian's stop
        trimming.start()

        orchestration = Orchestration.from_json(json.loads(DOCUMENT.read_text()))
        await orchestration.init()

        port = get_free_port()
        server = await worldhostkit.create_server(protocol="grpc", host="127.0.0.1", port=port,
                                                  env_init={"max_steps": args.max_steps})
        stack.push("the demo simulator", lambda: worldhostkit.stop_sim(server, cleanup=False))

        context = AgentProcessorContext()
        context.orchestration, context.agent = orchestration, orchestration.get_top_agent()
        sim_node = EventSimProcessor(env_init={"sim_address": f"127.0.0.1:{port}"}, redis_url=url,
                                     input_topic=streams.sim_input, output_topic=streams.sim_output,
                                     consumer_group=f"nuvra-sim-consumer-group-{run}")
        agent_node = EventAgentProcessor(context, lane_component(args.seed), redis_url=url,
                                         input_topic=streams.sim_output, output_topic=streams.agent_output,
                                         consumer_group=f"nuvra-agent-consumer-group-{run}")
        historian = EventHistorianProcessor(redis_url=url, input_topic=streams.episodes,
                                            output_topic=streams.episodes, consumer_group=historian_group,
                                            output_path=str(Path(args.output_dir).absolute()), skill_name="local-run",
                                            training_results_topic=None, max_pending_rows=HISTORIAN_BATCH)
        await asyncio.gather(sim_node.init(), agent_node.init(), historian.init())
        stack.push("the simulator's connection", lambda: close_sim_clients(sim_node))
        await start_processor(stack, "the historian", historian)
        await start_processor(stack, "the simulator node", sim_node)
        await start_processor(stack, "the agent node", agent_node)

        driver = Driver(client, streams, run)
        task = progress.add_task("episodes", total=args.episodes, steps=0)
        started = time.perf_counter()
        try:
            def shown(episode):
                progress.update(task, steps=result.steps)

            for k in range(args.episodes):
                await driver.episode(f"episode-{run}-{k}", result.episodes, shown)
                progress.update(task, advance=1, steps=result.steps)
        finally:
            result.seconds = time.perf_counter() - started
            await driver.finish()
            # Every recorded step reaches the Parquet file before the historian stops.
            last = await client.xinfo_stream(streams.episodes) if await client.exists(streams.episodes) else None
            if last is not None and last["last-generated-id"] is not None:
                last_id = last["last-generated-id"].decode()
                if not await historian_caught_up(client, streams.episodes, historian_group, last_id, HISTORIAN_WAIT):
                    console.print("[red]the historian did not take every step record in time[/red]")
            result.parquet = historian._output_file
    finally:
        await asyncio.shield(stack.close())
    return result


async def close_sim_clients(sim_node):
    for part in sim_node.get_all_worldparts().values():
        if part.sim_client is not None:
            await part.sim_client.disconnect()


def read_back(result: RunResult) -> None:
    import pyarrow.parquet as pq

    if result.parquet and os.path.exists(result.parquet):
        result.rows = pq.read_metadata(result.parquet).num_rows


def plot(result: RunResult) -> None:
    if not result.episodes or not result.parquet:
        return
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 3.5))
    numbers = list(range(1, len(result.episodes) + 1))
    ax.plot(numbers, [e.reward for e in result.episodes], marker="o")
    ax.set_xlabel("episode")
    ax.set_ylabel("reward (sum of the chosen teachers' rewards)")
    ax.set_title("Reward per episode")
    ax.set_xticks(numbers)
    fig.tight_layout()
    result.plot = str(Path(result.parquet).with_suffix("")) + "_rewards.png"
    fig.savefig(result.plot)
    plt.close(fig)


def show(result: RunResult, console) -> None:
    from rich.table import Table

    run = Table(title="Local run" + (" (interrupted)" if result.interrupted else ""), show_header=False)
    run.add_column("what")
    run.add_column("value", justify="right")
    rate = result.steps / result.seconds if result.seconds > 0 else 0.0
    run.add_row("Episodes", str(len(result.episodes)))
    run.add_row("Steps", str(result.steps))
    run.add_row("Steps per second", f"{rate:.1f}")
    run.add_row("Episodes ended by the simulator", str(sum(e.terminated for e in result.episodes)))
    console.print(run)

    teachers = Table(title="Teachers (the selector's choices)")
    for column in ("Teacher", "Chosen", "Share", "Mean reward", "Last reward"):
        teachers.add_column(column, justify="left" if column == "Teacher" else "right")
    chosen, rewards = {}, {}
    for e in result.episodes:
        for name, n in e.choices.items():
            chosen[name] = chosen.get(name, 0) + n
            rewards.setdefault(name, []).extend(e.rewards[name])
    for name in sorted(chosen):
        values = rewards[name]
        teachers.add_row(name, str(chosen[name]), f"{chosen[name] / max(result.steps, 1):.0%}",
                         f"{sum(values) / len(values):.3f}", f"{values[-1]:.3f}")
    console.print(teachers)
    if result.parquet and result.rows is not None:
        console.print(f"Historian file: {result.parquet} ({result.rows} rows)", soft_wrap=True)
        if result.rows != result.steps:
            console.print(f"[red]the file holds {result.rows} rows for {result.steps} steps[/red]")
    if result.plot:
        console.print(f"Reward plot: {result.plot}", soft_wrap=True)


def dry_run(args, console) -> int:
    """The trainer start-up's dry run on the same orchestration: checks it and writes the job
    configuration, training nothing."""
    from nuvra_core.orchestration import Orchestration

    from nuvra_core.examples.local_run.trainer import DryRunTrainer, dry_run_config

    directory = str(Path(args.output_dir).absolute())
    trainer = DryRunTrainer(dry_run_config(directory))

    async def start():
        orchestration = Orchestration.from_json(json.loads(DOCUMENT.read_text()))
        await trainer.init(orchestration, 1)

    asyncio.run(start())
    path = Path(directory) / trainer.config.flags.dry_run_output_file
    console.print(f"Dry run: the job configuration was written to {path}", soft_wrap=True)
    return 0


async def interruptible(args, console) -> RunResult:
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn

    loop = asyncio.get_running_loop()
    main = asyncio.current_task()
    interrupted = []

    def interrupt():
        if not interrupted:
            interrupted.append(True)
            console.print("[yellow]Interrupted: stopping the run...[/yellow]")
            main.cancel()

    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, interrupt)
    progress = Progress(TextColumn("[bold]{task.description}"), BarColumn(), MofNCompleteColumn(),
                        TextColumn("{task.fields[steps]} steps"), TimeElapsedColumn(), console=console)
    result = RunResult()
    try:
        with progress:
            return await run_local(args, console, progress, result)
    except asyncio.CancelledError:
        if not interrupted:
            raise
        main.uncancel()
        result.interrupted = True
        return result
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(sig)


def main(argv=None, console=None) -> int:
    from rich.console import Console

    args = parse(argv)
    console = console or Console()
    import nuvra_core.utils.logger  # noqa: F401 - it sets the package level when loaded

    package = logging.getLogger("nuvra_core")
    level = package.level
    if not args.verbose and not os.environ.get("NUVRA_LOG_LEVEL"):
        package.setLevel(logging.WARNING)
    try:
        if args.dry_run:
            return dry_run(args, console)
        result = asyncio.run(interruptible(args, console))
        read_back(result)
        plot(result)
        show(result, console)
    finally:
        package.setLevel(level)  # a caller in this interpreter keeps its logging
    return 0 if result.rows == result.steps else 1


if __name__ == "__main__":
    raise SystemExit(main())
