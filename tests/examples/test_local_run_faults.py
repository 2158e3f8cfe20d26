"""The main job against what goes wrong under it: a Redis out of memory, a peer that accepts and
never answers, a simulator that stalls, a disk that refuses the historian's file, a kill."""

from __future__ import annotations

import io
import logging
import os
import re
import resource
import signal
import time

import pytest
import pyarrow.parquet as pq
import redis
from rich.console import Console
from eventually import wait_until
from loopback import Listener, free_port
from local_runs import (RUN_END_WAIT, Lines, cell, children_of, files_named, finish, gone, recorded, run_redis,
                        shown_steps, simulator_of, start, stop_ended, stop_leftovers)


@pytest.mark.parametrize("reply, piped, ridden_out", [
    ("OOM command not allowed when used memory > 'maxmemory'.", None, True),
    ("OOM command not allowed when used memory > 'maxmemory'.", "text", True),
    ("READONLY You can't write against a read only replica.", None, True),
    ("READONLY You can't write against a read only replica.", "text", True),
    ("MISCONF Redis is configured to save RDB snapshots, but it's currently unable to persist to disk.", "text", True),
    ("MISCONF Redis is configured to save RDB snapshots, but it's currently unable to persist to disk.", "args", True),
    ("NOREPLICAS Not enough good replicas to write.", None, True),
    ("NOGROUP No such key 'nuvra.sim.output.x' or consumer group 'g' in XREADGROUP with GROUP option", None, True),
    # What a read waiting on a primary gets when a failover makes it a replica.
    ("UNBLOCKED force unblock from blocking operation, instance state changed (master -> replica?)", None, True),
    ("UNBLOCKED client unblocked via CLIENT UNBLOCK", None, False),
    ("WRONGTYPE Operation against a key holding the wrong kind of value", None, False),
    ("ERR syntax error", "text", False),
    ("ERR syntax error", "args", False),
])
def test_what_redis_refuses_for_a_while_is_an_outage_and_nothing_else_is(reply, piped, ridden_out):
    from redis._parsers.base import BaseParser

    from nuvra_core.examples.local_run.driver import is_loss

    # The error as redis-py makes it of Redis's reply, or as a pipeline's failed command shows it:
    # after its text, or (the asyncio pipeline of redis-py 5.0) after its args tuple.
    error = BaseParser.parse_error(reply)
    if piped:
        said = error.args[0] if piped == "text" else error.args
        error.args = (f"Command # 1 (XADD s * data x) of pipeline caused error: {said}",) + error.args[1:]
    assert is_loss(error) is ridden_out


def out_of_memory(client):
    """Below what it holds already: every write that would grow it is refused with OOM."""
    client.config_set("maxmemory-policy", "noeviction")
    client.config_set("maxmemory", "1")
    return lambda: client.config_set("maxmemory", "0")


def demoted(client):
    """A failover's first half: the primary becomes a replica (of a primary that never answers), which
    ends the reads waiting on it and refuses writes, until it is made a primary again."""
    client.replicaof("127.0.0.1", free_port())
    return lambda: client.replicaof("NO", "ONE")


@pytest.mark.parametrize("refusing, refusal", [(out_of_memory, "it refused a write: OOM"),
                                               (demoted, "")], ids=["out of memory", "demoted to a replica"])
def test_a_redis_that_refuses_writes_for_5_s_is_ridden_out(tmp_path, start_own_redis, refusing, refusal):
    service = start_own_redis()
    process = start(tmp_path, "--episodes", "30", "--max-steps", "8", "--redis-url", service.url)
    lines = Lines(process)
    client = redis.Redis.from_url(service.url)
    children = []
    try:
        assert wait_until(lambda: process.poll() is not None or recorded(service.url) > 10, timeout=60)
        children = children_of(process)
        restore = refusing(client)
        time.sleep(5)
        restore()
        code = process.wait(120)
    finally:
        if "restore" in locals():
            restore()
        client.close()
        if process.poll() is None:
            process.kill()
        stop_leftovers(children)
    out = lines.text()
    assert code == 0, out
    assert "Traceback" not in out
    steps = int(cell(out, "Steps"))
    parquet, rows, _ = files_named(out)
    table = pq.read_table(parquet, columns=["episode_id", "step_number"]).to_pylist()
    assert rows == steps == len(table), out
    assert len({(r["episode_id"], r["step_number"]) for r in table}) == len(table)  # none twice
    # The outage is told as one: a line when writes are refused, one when they go through again.
    assert len([line for line in out.splitlines() if refusal in line and " lost (" in line]) <= 1, out
    assert len([line for line in out.splitlines() if " lost (" in line]) == len(
        [line for line in out.splitlines() if "is back after" in line]) <= 1, out
    # A node whose reply Redis refuses is not blamed for it: the late line names Redis.
    late = [line for line in out.splitlines() if "has not answered for" in line]
    assert all(line.startswith("Redis (it refuses writes") for line in late), out


def test_a_silent_peer_in_place_of_redis_ends_the_run_at_the_outage_limit(tmp_path, start_own_redis):
    service = start_own_redis()
    process = start(tmp_path, "--episodes", "100000", "--max-steps", "8", "--redis-url", service.url,
                    "--outage-limit", "5", env={"PYTHONUNBUFFERED": "1"})
    lines = Lines(process)
    children, silent = [], None
    try:
        assert wait_until(lambda: process.poll() is not None or recorded(service.url) > 10, timeout=60)
        children = children_of(process)
        service.stop()
        # Accepts every connection and never says a word.
        silent = Listener(port=service.port)
        lost = time.monotonic()
        code = process.wait(RUN_END_WAIT)
    finally:
        if silent is not None:
            silent.close()
        if process.poll() is None:
            process.kill()
        stop_leftovers(children)
    out = lines.text()
    assert code == 1, out
    assert "Traceback" not in out
    assert [line for line in out.splitlines() if "did not come back within 5 s: the run ended" in line], out
    assert int(cell(out, "Steps")) > 0 and "Teachers" in out
    # The outage limit, then a stop bounded as Redis does not answer (the nodes' socket time-outs);
    # the tables and the plot after it are work, which a busy machine does many times slower.
    took = stop_ended(lines) - lost
    assert took < 5 + 10, (took, out)


def test_a_stalled_simulator_is_named_and_waited_for_up_to_the_outage_limit(tmp_path):
    process = start(tmp_path, "--episodes", "100000", "--max-steps", "8", "--outage-limit", "8",
                    env={"PYTHONUNBUFFERED": "1"})
    lines = Lines(process)
    children, simulator = [], None
    try:
        server = run_redis(process)
        simulator = simulator_of(process)
        assert server and simulator, lines.text()
        assert wait_until(lambda: process.poll() is not None or shown_steps(lines) > 10, timeout=60)
        children = children_of(process)
        stalled = time.monotonic()
        os.kill(simulator.pid, signal.SIGSTOP)
        ended = wait_until(lambda: process.poll() is not None, timeout=RUN_END_WAIT)
        if not gone(simulator.pid):
            os.kill(simulator.pid, signal.SIGCONT)
        if not ended:
            os.kill(process.pid, signal.SIGINT)
        code = process.wait(RUN_END_WAIT)
    finally:
        if simulator is not None and not gone(simulator.pid):
            os.kill(simulator.pid, signal.SIGCONT)
        if process.poll() is None:
            process.kill()
        stop_leftovers(children)
    out = lines.text()
    assert "Traceback" not in out
    named = [line for line in out.splitlines() if line.startswith("the simulator (") and "has not answered" in line]
    assert len(named) == 1, out
    assert "Teachers" in out and int(cell(out, "Steps")) > 0
    # Past the limit the run ends, saying who did not answer, with the tables of what ran.
    assert code == 1, out
    assert [line for line in out.splitlines() if line.startswith("no answer from the simulator (")
            and "within 8 s: the run ended" in line], out
    # The limit, then the stop (not the tables and the plot after it, which load slows many times).
    took = stop_ended(lines) - stalled
    assert took < 8 + 10, (took, out)


# In the run's process, before it starts: files larger than a few bytes are refused, as a full
# disk refuses them.
FULL_DISK = {"ignoring": [signal.SIGXFSZ], "limits": {"RLIMIT_FSIZE": (16, 16)}}


@pytest.mark.parametrize("redis_of", ["its own", "outside"])
def test_rows_the_historian_could_not_write_are_counted_and_kept_where_redis_keeps_them(
        tmp_path, start_own_redis, redis_of):
    options = []
    if redis_of == "outside":
        service = start_own_redis()
        options = ["--redis-url", service.url]
    process = start(tmp_path, "--episodes", "3", "--max-steps", "4", *options, step=FULL_DISK)
    code, out, err = finish(process, timeout=90)
    assert code == 1, out + err
    assert "Traceback" not in out + err
    assert "Teachers" in out
    steps = int(cell(out, "Steps"))
    said = [line for line in out.splitlines() if "rows were not written" in line]
    assert len(said) == 1, out
    assert not [line for line in out.splitlines() if "wrote no file" in line or "the file holds" in line], out
    if redis_of == "its own":
        assert said[0] == f"{steps} rows were not written and are lost: the run's own Redis ended with it"
    else:
        found = re.fullmatch(rf"{steps} rows were not written: they wait on Redis at {re.escape(service.url)} "
                             r"in stream (\S+), group (\S+)", said[0])
        assert found, said
        client = redis.Redis.from_url(service.url)
        try:
            stream, group = found.groups()
            # Every step record is still pending in the historian's group: nothing was acknowledged.
            assert client.xpending(stream, group)["pending"] == steps
            assert [k.decode() for k in client.scan_iter(_type="STREAM")] == [stream]
        finally:
            client.close()
    # The plot's own failure comes last, and no empty plot is left.
    assert out.strip().splitlines()[-1].startswith("the reward plot could not be saved to "), out
    assert not [p for p in (tmp_path / "out").rglob("*") if p.is_file() and p.stat().st_size == 0]
    # The log file takes none of the kit's lines either: they are shown here, the historian's
    # one line that writing fails among them, and no part of one is left in the file.
    kit = [line for line in out.splitlines() if line.startswith(("ERROR ", "WARNING "))]
    assert len([line for line in kit if "Parquet flush of" in line]) == 1, out
    assert re.search(rf"^The kit's {len(kit)} warning or error line\(s\) could not be written to \S+\.log "
                     r"\(the disk refused them\): they are shown above$", out, re.M), out
    assert "The kit logged" not in out and not list((tmp_path / "out").glob("*.log"))


def test_parts_written_before_the_disk_filled_are_kept_said_and_finished_by_a_later_run(tmp_path, start_own_redis):
    service = start_own_redis()
    out_dir = tmp_path / "out"
    process = start(tmp_path, "--episodes", "200", "--max-steps", "8", "--redis-url", service.url,
                    step={"ignoring": [signal.SIGXFSZ]})
    try:
        # Once the historian wrote two parts (a single one is moved into place, not merged), the
        # disk is full to the run: the rest is not written, and the parts cannot be merged.
        assert wait_until(lambda: process.poll() is not None or len(list(out_dir.glob("*.parts/part-*.parquet"))) > 1,
                          timeout=120)
        resource.prlimit(process.pid, resource.RLIMIT_FSIZE, (16, 16))
        code, out, err = finish(process, timeout=90)
    finally:
        if process.poll() is None:
            process.kill()
    assert code == 1, out + err
    assert "Traceback" not in out + err
    steps = int(cell(out, "Steps"))
    parts = list(out_dir.glob("*.parts"))
    assert len(parts) == 1, out
    held = sum(pq.read_metadata(part).num_rows for part in parts[0].glob("part-*.parquet"))
    waiting = re.search(r"^(\d+) rows were not written: they wait on Redis", out, re.M)
    said = re.search(rf"^the historian could not make its file (\S+): (\d+) rows wait in {re.escape(str(parts[0]))}; "
                     rf"a later run in {re.escape(str(out_dir))} finishes the file$", out, re.M)
    assert waiting and said, out
    # Every step is in the parts or waits on Redis, none in both.
    assert int(said.group(2)) == held > 0 and held + int(waiting.group(1)) == steps, out
    assert "the historian wrote no file" not in out

    code, again, err = finish(start(tmp_path, "--episodes", "1", "--max-steps", "3", "--redis-url", service.url))
    assert code == 0, again + err
    assert (f"finished the file of a run that ended before making it: {said.group(1)} ({held} rows, from the parts "
            f"it left)") in again
    # The rows that waited on Redis are finished into it too, and the stream goes.
    rows = held + int(waiting.group(1))
    assert re.search(rf"^finished the file of run \w+ with the \d+ entries it kept on Redis: "
                     rf"{re.escape(said.group(1))} \({rows} rows\); removed its stream ", again, re.M), again
    assert pq.read_metadata(said.group(1)).num_rows == rows and not parts[0].exists()


def test_a_log_line_the_disk_refuses_is_shown_on_the_terminal(tmp_path):
    from nuvra_core.examples.local_run.run import RunLogFile

    shown = io.StringIO()
    path = tmp_path / "later" / "local-run.log"
    handler = RunLogFile(path, Console(file=shown, width=200))

    def line(text):
        handler.handle(logging.makeLogRecord({"name": "nuvra_core.kit", "levelno": logging.ERROR,
                                              "levelname": "ERROR", "msg": text}))

    line("before the folder")  # its file cannot be opened: never raised into the kit's call
    path.parent.mkdir()
    line("once it is there")
    handler.close()
    assert shown.getvalue() == "ERROR nuvra_core.kit: before the folder\n"
    assert (handler.written, handler.refused) == (1, 1)
    assert path.read_text().endswith(" ERROR nuvra_core.kit: once it is there\n")
