"""The run's own redis-server: on a free loopback port, in a session of its own (so the
terminal's Ctrl-C and hang-up leave it to the run to stop), and tied to the run's life: the
kernel kills it when the run ends, even by SIGKILL. It wants a password made at its start, which
it reads from its standard input, so no command line (its own included) shows it: another local
user cannot read or write the run's streams."""

from __future__ import annotations

import asyncio
import os
import re
import secrets
import shutil
import subprocess
import tempfile
import time

from nuvra_core._native import tied_to_parent
from nuvra_core.examples.local_run.stopping import RunError

# A line of redis-server's log: "<pid>:<role> <date> <time> <level> <text>".
LOG_LINE = re.compile(r"\d+:[A-Z] \d+ \w+ \d+ [\d:.]+ [.\-*#] (.*)")


def last_said(output: bytes) -> str | None:
    """What redis-server said last (why it ended, when it ended), without its log prefix."""
    lines = [line.strip() for line in output.decode("utf-8", "replace").splitlines() if line.strip()]
    if not lines:
        return None
    found = LOG_LINE.fullmatch(lines[-1])
    return found.group(1) if found else lines[-1]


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
        command = [binary, "-", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                   "--dir", self.directory]
        # Its output is read until it answers, for the reason should it end first; then the pipe
        # is closed, and what it says later is lost (it ignores SIGPIPE), as a file on a full
        # disk would lose it.
        self.process = subprocess.Popen(tied_to_parent(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        os.set_blocking(self.process.stdout.fileno(), False)
        self.output = b""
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
                    ended = self.process.poll() is not None
                    self.read_output()
                    if ended or time.monotonic() > deadline:
                        said = last_said(self.output) if ended else None
                        reason = f": it said \"{said}\"" if said else ""
                        raise RunError(f"redis-server did not start at {self.shown}{reason}") from None
                    await asyncio.sleep(0.05)
        finally:
            self.process.stdout.close()
            shutil.rmtree(self.directory, ignore_errors=True)

    def read_output(self) -> None:
        """What it wrote so far, the last few KiB of it kept."""
        while True:
            try:
                piece = self.process.stdout.read(65536)
            except BlockingIOError:
                return
            if not piece:
                return
            self.output = (self.output + piece)[-4096:]

    @property
    def shown(self) -> str:
        return self.url.replace(self.password, "**********")

    def kill(self) -> None:
        """Ends it at once, even stopped (SIGSTOP), when it stopped answering."""
        if self.process.poll() is None:
            self.process.kill()

    def stop(self) -> None:
        self.process.stdout.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        shutil.rmtree(self.directory, ignore_errors=True)
