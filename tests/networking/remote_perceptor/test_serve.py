"""serve() of the remote-perceptor and remote-controller servers as a child process, stopped by signals
while a hook is in flight."""

import asyncio
import os
import re
import signal
import subprocess
import sys

import pytest
from eventually import wait_until
from loopback import free_port, port_open
from remote_components import HERE
from signalled_stop import AT_BOUND, BEFORE_BOUND, one_call, signalled_stop

from nuvra_core.networking.remote_controller import client as controller_client
from nuvra_core.networking.remote_perceptor import client as perceptor_client

# The test implementations with their main hook replaced by one that never returns.
SLOW = """
import asyncio, os, sys, time
sys.path.insert(0, os.environ["SCRIPTS"])
from {script} import {base} as Base
from nuvra_core.networking.{kind}.server import serve


class Slow(Base):
    async def {hook}(self, *args):
        open(os.environ["HOOK_STARTED"], "w").close()
        if os.environ["HOOK"] == "blocking":
            time.sleep(10**6)  # holds the event loop
        if os.environ["HOOK"] == "threaded":
            await asyncio.to_thread(time.sleep, 10**6)  # the exit waits for the thread
        await asyncio.sleep(10**6)


asyncio.run(serve(Slow(), "127.0.0.1", int(sys.argv[1]), sys.argv[2]))
"""

KINDS = {
    "perceptor": ("remote_perceptor", "perceptor", "SumPerceptor", "perceive", perceptor_client,
                  lambda client: client.perceive(None, {"a": 1.0})),
    "controller": ("remote_controller", "controller", "SignController", "compute_action", controller_client,
                   lambda client: client.compute_action({"x": 1.0})),
}


def call_once(kind, port, protocol):
    client_module, hook_call = KINDS[kind][4:]

    return one_call(lambda: client_module.make("r", "s", "e", f"127.0.0.1:{port}", protocol=protocol), hook_call)


IN_THREAD = r"hook '{hook}' in thread 'asyncio_\d+' is still running"


# The first signal asks for the stop; a hook that holds the loop, or a thread the exit waits for, is
# named when the stop cannot end: once a blocking hook made the server ignore both signals, a hook in
# a worker thread (as the isolation servers run pip) kept the process alive after the stop, and an
# awaiting one was left "destroyed but pending" at exit.
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("hook, protocol, signals, code, line, seconds", [
    ("awaiting", "grpc", ["SIGTERM"], 0, None, BEFORE_BOUND),
    ("awaiting", "http", ["SIGINT"], 0, None, BEFORE_BOUND),
    ("blocking", "grpc", ["SIGINT"], 1, r"error: the server did not stop within 5\.0 s: hook '{hook}' is still running",
     AT_BOUND),
    ("blocking", "http", ["SIGTERM", "SIGINT"], 1,
     "error: a second SIGINT while stopping: hook '{hook}' is still running", BEFORE_BOUND),
    ("threaded", "http", ["SIGINT"], 1, r"error: the process did not end within 5\.0 s of the stop: " + IN_THREAD,
     AT_BOUND),
    ("threaded", "grpc", ["SIGTERM", "SIGTERM"], 1, "error: a second SIGTERM while stopping: " + IN_THREAD, BEFORE_BOUND),
])
def test_a_stop_with_a_hook_in_flight(tmp_path, kind, hook, protocol, signals, code, line, seconds):
    package, script, base, hook_name, _, _ = KINDS[kind]
    server, started, port = tmp_path / "slow.py", tmp_path / "started", free_port()
    server.write_text(SLOW.format(script=script, base=base, kind=package, hook=hook_name))
    stopped = signalled_stop([sys.executable, str(server), str(port), protocol],
                             dict(os.environ, SCRIPTS=str(HERE), HOOK=hook, HOOK_STARTED=str(started)), port, started,
                             call_once(kind, port, protocol), signals)
    assert stopped.returncode == code, stopped.stderr
    assert seconds[0] <= stopped.seconds < seconds[1], stopped.seconds
    assert re.fullmatch("" if line is None else line.format(hook=hook_name) + "\n", stopped.stderr), stopped.stderr
    assert not stopped.port_open


GOES_ON = """
import asyncio, os, sys, time
sys.path.insert(0, os.environ["SCRIPTS"])
from perceptor import SumPerceptor
from nuvra_core.networking.remote_perceptor.server import serve

asyncio.run(serve(SumPerceptor(), "127.0.0.1", int(sys.argv[1]), "grpc"))
print("served", flush=True)
time.sleep(6)  # past the bound of the stop
try:
    print("going on", flush=True)  # inside: the signal that follows it always lands in the try
    time.sleep(30)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


async def answered(port):
    client = perceptor_client.make("r", "s", "e", f"127.0.0.1:{port}", protocol="grpc")
    await client.init()
    try:
        await client.perceive(None, {"a": 1.0})
    finally:
        await client.disconnect()


# Once the stop is over and nothing of the server runs, the bound passes without ending the program,
# and a later signal is the program's own again.
def test_a_program_that_goes_on_after_serving_keeps_its_signals(tmp_path):
    script, port = tmp_path / "goes_on.py", free_port()
    script.write_text(GOES_ON)
    child = subprocess.Popen([sys.executable, str(script), str(port)], env=dict(os.environ, SCRIPTS=str(HERE)),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_until(lambda: child.poll() is not None or port_open(port), timeout=30) and child.poll() is None
        asyncio.run(answered(port))  # serving, its handlers in place
        assert child.stdout.readline() == f"Remote perceptor serving grpc on 127.0.0.1:{port}\n"
        child.send_signal(signal.SIGTERM)
        assert child.stdout.readline() == "served\n" and child.stdout.readline() == "going on\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        assert (child.returncode, out, err) == (0, "interrupted\n", "")
    finally:
        if child.poll() is None:
            os.kill(child.pid, signal.SIGKILL)
            child.wait()


SERVING = """
import asyncio, os, sys
sys.path.insert(0, os.environ["SCRIPTS"])
from perceptor import SumPerceptor
from nuvra_core.networking.remote_perceptor.server import serve

asyncio.run(serve(SumPerceptor(), "127.0.0.1", int(sys.argv[1]), sys.argv[2]))
"""


def serving_perceptor(tmp_path, port, protocol):
    script = tmp_path / "serving.py"
    script.write_text(SERVING)
    child = subprocess.Popen([sys.executable, str(script), str(port), protocol], env=dict(os.environ, SCRIPTS=str(HERE)),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_until(lambda: child.poll() is not None or port_open(port), timeout=60) and child.poll() is None
    return child


# A restarted perceptor server answered with the settings of its make() gone: the client, which
# reconnects by itself, now makes it again as it made it. A close ends the session, and the restarted
# server holds none: nothing is made there only to be closed.
@pytest.mark.parametrize("protocol", ["grpc", "http"])
@pytest.mark.parametrize("then", ["perceive", "close"])
async def test_a_restarted_perceptor_server_is_made_again_as_the_client_made_it(tmp_path, protocol, then, caplog):
    port = free_port()
    child = await asyncio.to_thread(serving_perceptor, tmp_path, port, protocol)
    client = perceptor_client.make("r", "s", "e", f"127.0.0.1:{port}", remote_url="http://models.example/1",
                                   protocol=protocol)
    try:
        await client.init()  # makes it with its remote_url
        assert (await client.perceive(None, {"a": 1.0}))["url"] == "http://models.example/1"
        os.kill(child.pid, signal.SIGKILL)
        child.wait(30)
        child = await asyncio.to_thread(serving_perceptor, tmp_path, port, protocol)
        if then == "perceive":
            assert (await client.perceive(None, {"a": 2.0})) == {"total": 2.0, "spec": "None",
                                                                 "url": "http://models.example/1"}
            remade = [f"The remote-perceptor server at 127.0.0.1:{port} restarted since its make: made it again "
                      "with the settings it was made with"]
        else:
            assert await client.close() is None
            remade = []
        told = [r.getMessage() for r in caplog.records if "restarted since its make" in r.getMessage()]
        assert told == remade
    finally:
        await client.disconnect()
        child.kill()
        child.wait(30)
