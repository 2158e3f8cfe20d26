import asyncio
import logging
import os
import socket
import sys
import threading
import urllib.request

import psutil
import pytest
from eventually import eventually

from nuvra_core.networking.wirekit import get_free_port, is_port_in_use
from nuvra_core.utils import trialkit

TRIAL = "nuvra_core.utils.trialkit"
RELAY = "nuvra_core.utils.loopkit"


@pytest.fixture
def served_file(tmp_path):
    path = tmp_path / "model.bin"
    path.write_bytes(b"\x00weights\xff")
    return str(path)


def messages(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == name]


def download(port):
    return urllib.request.urlopen(f"http://127.0.0.1:{port}/any/path", timeout=5).read()


def test_serves_the_file_relays_its_output_and_stops_until_the_port_is_free(
    served_file, caplog, monkeypatch, tmp_path
):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("PATH", str(tmp_path))  # no interpreter on the search path
    port = get_free_port()

    async def main():
        process = await trialkit.start_file_server(port=port, path_to_file=served_file)
        cmdline = psutil.Process(process.pid).cmdline()
        body = await asyncio.to_thread(download, port)
        await trialkit.stop_process(process, port=port)
        return process, cmdline, body

    process, cmdline, body = asyncio.run(main())
    assert body == b"\x00weights\xff"
    assert process.returncode is not None
    assert cmdline[0] == sys.executable and os.path.normpath(cmdline[1]).endswith("nuvra_core/examples/file_server/server")
    assert cmdline[2:] == ["--host", "0.0.0.0", "--port", str(port), "--path_to_file", served_file]
    relayed = messages(caplog, RELAY)
    assert f"STDOUT: Serving {served_file} on 0.0.0.0:{port}" in relayed
    assert any(line.startswith("STDERR: ") and "GET /any/path" in line for line in relayed)
    assert not any(line.startswith("Server stopped") for line in messages(caplog, TRIAL))
    assert not is_port_in_use(port)


def test_port_in_use_refuses_at_once(listener, counted_sleeps):
    children = psutil.Process().children()
    with pytest.raises(Exception) as info:
        asyncio.run(trialkit.start_file_server(port=listener))
    assert str(info.value) == f"Port '{listener}' is already in use, could not start the server"
    assert psutil.Process().children() == children and counted_sleeps == []


def test_server_that_never_listens_fails_after_101_sleeps(tmp_path, counted_sleeps):
    async def main():
        try:
            await trialkit.start_file_server(port=get_free_port(), path_to_file=str(tmp_path / "missing"))
        finally:
            # The child is not handed back; let its relays see it exit before the loop closes.
            relays = asyncio.all_tasks() - {asyncio.current_task()}
            await asyncio.wait_for(asyncio.gather(*relays), 10)

    with pytest.raises(Exception, match="^Server did not start within the given timeout$"):
        asyncio.run(main())
    assert counted_sleeps == [0.05] * 101


async def child(code, **pipes):
    return await asyncio.create_subprocess_exec(sys.executable, "-c", code, **pipes)


PIPES = {"stdout": asyncio.subprocess.PIPE, "stderr": asyncio.subprocess.PIPE}


def test_port_kept_open_by_another_process_fails_after_600_sleeps(listener, counted_sleeps):
    async def main():
        process = await child("import time; time.sleep(30)", **PIPES)
        await trialkit.stop_process(process, listener)

    with pytest.raises(Exception, match="^Server did not stop within the given timeout$"):
        asyncio.run(main())
    assert counted_sleeps == [0.05] * 600


def test_child_ignoring_terminate_is_killed_and_its_error_output_logged(caplog, counted_sleeps):
    caplog.set_level(logging.INFO)
    code = (
        "import signal, sys, time\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "sys.stderr.write('failing line\\n'); sys.stderr.flush()\n"
        "print('ready', flush=True)\n"
        "time.sleep(60)\n"
    )

    async def main():
        process = await child(code, **PIPES)
        assert await process.stdout.readline() == b"ready\n"
        await trialkit.stop_process(process, get_free_port())
        return process

    process = asyncio.run(main())
    assert process.returncode == -9
    assert messages(caplog, TRIAL) == [
        "Process did not terminate gracefully; killing it.",
        "Server stopped with errors: Stderr: failing line\n",
    ]
    assert counted_sleeps == []


@pytest.mark.parametrize(
    "pipes, expected",
    [
        (PIPES, ["Server stopped. Stdout: out\n"]),
        ({}, []),
    ],
    ids=["piped", "no-pipes"],
)
def test_output_left_at_stop(caplog, tmp_path, pipes, expected):
    caplog.set_level(logging.INFO)
    written = tmp_path / "written"

    async def main():
        process = await child(f"import sys, time; print('out', flush=True); open({str(written)!r}, 'w').close(); "
                              "time.sleep(30)", **pipes)
        await eventually(written.exists)  # the line is in the pipe before the stop
        await trialkit.stop_process(process=process, port=get_free_port())

    asyncio.run(main())
    assert messages(caplog, TRIAL) == expected


def test_default_file_is_the_demo_simulator_script():
    import inspect

    default = inspect.signature(trialkit.start_file_server).parameters["path_to_file"].default
    assert default == os.path.join(os.path.dirname(trialkit.__file__), "../examples/demo/sim/server")
    assert inspect.iscoroutinefunction(trialkit.start_file_server)
    assert inspect.iscoroutinefunction(trialkit.stop_process)
