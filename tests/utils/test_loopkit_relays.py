import asyncio
import logging
import sys

import pytest

from nuvra_core.utils import loopkit

LOGGER = "nuvra_core.utils.loopkit"

CHILD = r"""
import sys
out, err = sys.stdout.buffer, sys.stderr.buffer
out.write(b"hello\n"); out.flush()
out.write(b"   indented\r\n"); out.flush()
out.write(b"\n"); out.flush()
err.write(b"on stderr\n"); err.flush()
out.write(b"bad \xff\xfe bytes\n"); out.flush()
out.write(b"after bad\n"); out.flush()
out.write(b"x" * 200 + b"\n"); out.flush()
out.write(b"line\n" * 40000)  # more than a pipe holds: the child blocks unless it is drained
out.write(b"no newline at end")
"""


async def run_child(code):
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", code, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE
    )
    tasks = loopkit.create_stdout_and_stderr_tasks(proc)
    await asyncio.wait_for(proc.wait(), 20)
    return await asyncio.wait_for(asyncio.gather(*tasks), 20)


def relayed(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.INFO]


def test_child_output_is_relayed_line_by_line_and_invalid_utf8_does_not_stop_it(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert asyncio.run(run_child(CHILD)) == [None, None]
    lines = relayed(caplog)
    stdout = [line for line in lines if line.startswith("STDOUT: ")]
    assert stdout[:6] == [
        "STDOUT: hello",
        "STDOUT: indented",
        "STDOUT: ",
        "STDOUT: bad \ufffd\ufffd bytes",
        "STDOUT: after bad",
        "STDOUT: " + "x" * 200,
    ]
    assert stdout[-1] == "STDOUT: no newline at end"
    assert len(stdout) == 6 + 40000 + 1
    assert lines.count("STDERR: on stderr") == 1


def test_failing_callback_is_logged_and_the_relay_keeps_draining(caplog):
    seen = []

    def callback(line):
        seen.append(line)
        if line == "boom":
            raise ValueError("callback broke")

    async def main():
        proc = await asyncio.create_subprocess_exec(
            sys.executable, "-c", "import sys; sys.stdout.write('boom\\n' + 'more\\n' * 30000)",
            stdout=asyncio.subprocess.PIPE,
        )
        relay = asyncio.create_task(loopkit.read_stream(proc.stdout, callback))
        await asyncio.wait_for(proc.wait(), 20)
        return await relay

    assert asyncio.run(main()) is None
    assert seen[0] == "boom" and len(seen) == 30001
    assert "Error in output relay callback: callback broke" in [r.getMessage() for r in caplog.records]


def test_missing_pipe_fails_that_relay_only():
    async def main():
        proc = await asyncio.create_subprocess_exec(
            sys.executable, "-c", "print('x')", stdout=asyncio.subprocess.PIPE
        )
        out, err = loopkit.create_stdout_and_stderr_tasks(proc)
        await proc.wait()
        return await out, await asyncio.gather(err, return_exceptions=True)

    out, (err,) = asyncio.run(main())
    assert out is None and isinstance(err, AttributeError)


@pytest.mark.filterwarnings("ignore:coroutine 'read_stream' was never awaited")
def test_tasks_need_a_running_loop():
    class Proc:
        stdout = stderr = None

    with pytest.raises(RuntimeError):
        loopkit.create_stdout_and_stderr_tasks(Proc())


def test_line_longer_than_a_stream_reader_limit_is_relayed_and_the_child_exits():
    code = r"""
import sys
out = sys.stdout.buffer
out.write(b"y" * 100_000 + b"\n")
out.write(b"short\n" * 60_000)
"""
    seen = []

    async def main():
        proc = await asyncio.create_subprocess_exec(sys.executable, "-c", code, stdout=asyncio.subprocess.PIPE)
        relay = asyncio.create_task(loopkit.read_stream(proc.stdout, seen.append))
        await asyncio.wait_for(proc.wait(), 20)
        await asyncio.wait_for(relay, 20)

    asyncio.run(main())
    assert seen[0] == "y" * 100_000
    assert seen[1:] == ["short"] * 60_000
