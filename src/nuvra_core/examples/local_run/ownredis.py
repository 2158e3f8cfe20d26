"""The run's own redis-server: on a free loopback port, in a session of its own (so the
terminal's Ctrl-C and hang-up leave it to the run to stop), and tied to the run's life: the
kernel kills it when the run ends, even by SIGKILL. It wants a password made at its start, which
it reads from its standard input, so no command line (its own included) shows it: another local
user cannot read or write the run's streams."""

from __future__ import annotations

import asyncio
import ctypes
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time

from nuvra_core.examples.local_run.stopping import RunError

PR_SET_PDEATHSIG = 1


def _tie_to(parent: int):
    # Loaded here, in the parent: the child between fork and exec only calls it.
    prctl = ctypes.CDLL(None, use_errno=True).prctl

    def tie():
        prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the run died before the tie held
            os._exit(1)

    return tie


class OwnRedis:
    def __init__(self, port: int):
        binary = shutil.which("redis-server")
        if binary is None:
            raise RunError("redis-server is not on PATH: run scripts/setup.sh (it installs it), or pass --redis-url")
        # Nothing is saved (no RDB, no AOF); the folder only keeps a stray save out of the caller's
        # folder, and goes once the server answers, so a killed run leaves nothing behind.
        self.directory = tempfile.mkdtemp(prefix="nuvra-redis-")
        self.password = secrets.token_hex(24)
        self.url = f"redis://:{self.password}@127.0.0.1:{port}"
        # "-" reads the configuration from standard input; the options after it add to it.
        # The tie holds for the thread that starts the child: the run's main thread.
        self.process = subprocess.Popen(
            [binary, "-", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.directory], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=_tie_to(os.getpid()))
        try:
            self.process.stdin.write(f"requirepass {self.password}\n".encode())
            self.process.stdin.close()
        except OSError:  # it ended at once: ready() says so
            pass

    async def ready(self, client, timeout: float = 10.0) -> None:
        from redis.exceptions import ConnectionError as RedisConnectionError

        deadline = time.monotonic() + timeout
        try:
            while True:
                try:
                    await client.ping()
                    return
                except (OSError, RedisConnectionError):
                    if self.process.poll() is not None or time.monotonic() > deadline:
                        raise RunError(f"redis-server did not start at {self.shown}") from None
                    await asyncio.sleep(0.05)
        finally:
            shutil.rmtree(self.directory, ignore_errors=True)

    @property
    def shown(self) -> str:
        return self.url.replace(self.password, "**********")

    def kill(self) -> None:
        """Ends it at once, even stopped (SIGSTOP), when it stopped answering."""
        if self.process.poll() is None:
            self.process.kill()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        shutil.rmtree(self.directory, ignore_errors=True)
