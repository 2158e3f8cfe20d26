"""How the local run stops: one way, whatever the signal and whenever it comes."""

from __future__ import annotations

import asyncio
import contextlib
import io
import os
import signal
import sys
import threading
import time

# The terminal's Ctrl-C, a plain kill and a closed terminal.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
STOP_BUDGET = 8.0  # seconds for everything the run started to stop
LEAST_WAIT = 0.5  # what a stop still gets once the budget is spent


_early: list[int] = []
# The stop signals ignored when the process started (SIGHUP under nohup, SIGINT in a shell's
# background job): whoever started the run asked for them to be, so they stay ignored.
_ignored: set[int] | None = None


def ignored_at_start() -> set[int]:
    global _ignored
    if _ignored is None:
        _ignored = {sig for sig in STOP_SIGNALS if signal.getsignal(sig) == signal.SIG_IGN}
    return _ignored


def watched_signals() -> tuple:
    """The stop signals the run handles: those not ignored when it started."""
    return tuple(sig for sig in STOP_SIGNALS if sig not in ignored_at_start())


def note_early_signals() -> None:
    """Notes stop signals that come before the run watches them (while the kit loads)."""
    if threading.current_thread() is threading.main_thread():
        for sig in watched_signals():
            signal.signal(sig, lambda signum, frame: _early.append(signum))


class RunError(Exception):
    """A problem the user can fix, told in one line."""


def shown_name(text: str) -> str:
    """A file name as any line can carry it: bytes that are not UTF-8 (kept by Python as surrogate
    escapes) shown as \\xff escapes."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def printable_streams() -> None:
    """Standard output and error show what the terminal's encoding cannot as escapes (a path in
    ü on an ASCII terminal), so no line of a finished run fails to print."""
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper) and stream.errors in ("strict", "surrogateescape"):
            with contextlib.suppress(Exception):
                stream.reconfigure(errors="backslashreplace")


def gone_current_folder() -> str | None:
    """The current folder when it was deleted under the process (named as the kernel still knows
    it), else None."""
    try:
        os.getcwd()
        return None
    except FileNotFoundError:
        try:
            return shown_name(os.readlink("/proc/self/cwd").removesuffix(" (deleted)"))
        except OSError:
            return os.environ.get("PWD") or "(unknown)"


def say(console, text: str, style: str | None = None) -> None:
    """One line of the run's own, whose text (a path, an error, a peer's words) is shown as it
    stands: never read as markup or emoji codes."""
    from rich.markup import escape

    text = escape(text)
    console.print(f"[{style}]{text}[/{style}]" if style else text, soft_wrap=True, emoji=False, highlight=False)


class Interrupts:
    """The stop signals while the run lives. Before the event loop runs they are noted; while the
    run runs the first one cancels it; once it stops, a repeat only says that it is stopping."""

    def __init__(self, console):
        self.console = console
        self.signal: int | None = None
        self.stopping = False
        self._loop = self._task = None
        self._saved = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for sig in watched_signals():
                self._saved[sig] = signal.signal(sig, self._received)
        if _early and self.signal is None:
            self._received(_early[0], None)
        return self

    def __exit__(self, *exc):
        for sig, handler in self._saved.items():
            signal.signal(sig, handler)

    @property
    def name(self) -> str | None:
        return signal.Signals(self.signal).name if self.signal is not None else None

    def _received(self, signum, frame):
        first = self.signal is None
        if first:
            self.signal = signum
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._act, first)
        elif first:
            self.console.print(f"[yellow]{self.name}: stopping...[/yellow]")

    def _act(self, first: bool) -> None:
        if not first:
            self.console.print("[yellow]still stopping: it ends within a few seconds[/yellow]")
            return
        self.console.print(f"[yellow]{self.name}: stopping the run...[/yellow]")
        self._cancel()

    def _cancel(self) -> None:
        if not self.stopping and self._task is not None:
            self._task.cancel()

    def watch(self, task) -> None:
        """From now on a stop signal cancels `task`; one that came earlier does at once."""
        self._loop, self._task = asyncio.get_running_loop(), task
        if self.signal is not None:
            self._cancel()

    def stop_watching(self) -> None:
        self._loop = self._task = None


async def in_thread(call):
    """`call()` on a thread of its own: one that outlives the wait never holds the loop's end."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def settle(outcome, error):
        if not done.done():
            done.set_exception(error) if error is not None else done.set_result(outcome)

    def work():
        try:
            outcome, error = call(), None
        except Exception as e:  # noqa: BLE001 - handed to the waiting loop
            outcome, error = None, e
        with contextlib.suppress(RuntimeError):  # the loop closed meanwhile
            loop.call_soon_threadsafe(settle, outcome, error)

    threading.Thread(target=work, name="stop step", daemon=True).start()
    return await done


class Stack:
    """What the run started, stopped in reverse order within one budget. Every step runs, each
    bounded by what is left of the budget (a blocking one in a thread); the first failure is
    reported after them all, and what did not stop in time is named in one line."""

    def __init__(self, console, budget: float = STOP_BUDGET):
        self.console, self.budget, self.stops = console, budget, []
        self.late: list[str] = []
        self.failures: list[str] = []

    def push(self, what: str, stop, blocking: bool = False) -> None:
        self.stops.append((what, stop, blocking))

    async def first(self, what: str, wait: float = LEAST_WAIT) -> None:
        """Runs that step now, ahead of its turn: what holds the others up goes first."""
        steps = [step for step in self.stops if step[0] == what]
        self.stops = [step for step in self.stops if step[0] != what]
        for step in steps:
            await self.one(*step, wait)

    async def close(self, budget: float | None = None) -> None:
        deadline = time.monotonic() + (self.budget if budget is None else budget)
        while self.stops:
            await self.one(*self.stops.pop(), max(deadline - time.monotonic(), LEAST_WAIT))
        self.report()

    async def one(self, what, stop, blocking, wait) -> None:
        try:
            result = in_thread(stop) if blocking else stop()
            if asyncio.iscoroutine(result):
                await asyncio.wait_for(result, wait)
        except TimeoutError:
            self.late.append(what)
        except Exception as e:  # noqa: BLE001 - every resource gets its stop
            self.failures.append(f"stopping {what} failed: {type(e).__name__}: {e}")

    def report(self) -> None:
        if self.failures:
            more = f" (and {len(self.failures) - 1} more)" if len(self.failures) > 1 else ""
            say(self.console, self.failures[0] + more, "red")
        if self.late:
            say(self.console, f"could not stop in time: {', '.join(self.late)}", "yellow")
