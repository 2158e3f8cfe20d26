"""serve() of the remote-perceptor and remote-controller servers as a child process, stopped by signals
while a hook is in flight."""

import asyncio
import os
import sys

import pytest
from loopback import free_port
from remote_components import HERE
from signalled_stop import signalled_stop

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

    async def call():
        client = client_module.make("r", "s", "e", f"127.0.0.1:{port}", protocol=protocol)
        await client.init()
        try:
            await hook_call(client)
        except Exception:
            pass  # the server went away under the call, as it should
        finally:
            await client.disconnect()

    return lambda: asyncio.run(call())


# The first signal asks for the stop; a hook that holds the loop is named when the stop cannot end:
# once a blocking hook made the server ignore both signals, and an awaiting one was left
# "destroyed but pending" at exit.
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("hook, protocol, signals, code, line, seconds", [
    ("awaiting", "grpc", ["SIGTERM"], 0, None, (0, 3)),
    ("awaiting", "http", ["SIGINT"], 0, None, (0, 3)),
    ("blocking", "grpc", ["SIGINT"], 1, "error: the server did not stop within 5.0 s: hook '{hook}' is still running",
     (4.8, 9)),
    ("blocking", "http", ["SIGTERM", "SIGINT"], 1,
     "error: a second SIGINT while stopping: hook '{hook}' is still running", (0, 3)),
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
    assert stopped.stderr == ("" if line is None else line.format(hook=hook_name) + "\n")
    assert not stopped.port_open
