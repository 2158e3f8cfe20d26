"""How the local run stops: one way, whatever the signal and whenever it comes."""

from __future__ import annotations

import asyncio
import signal
import threading
import time

# The terminal's Ctrl-C, a plain kill and a closed terminal.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
STOP_BUDGET = 8.0  # seconds for everything the run started to stop
LEAST_WAIT = 0.5  # what a stop still gets once the budget is spent


_early: list[int] = []


def note_early_signals() -> None:
    """Notes stop signals that come before the run watches them (while the kit loads)."""
    if threading.current_thread() is threading.main_thread():
        for sig in STOP_SIGNALS:
            signal.signal(sig, lambda signum, frame: _early.append(signum))


class RunError(Exception):
    """A problem the user can fix, told in one line."""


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
            for sig in STOP_SIGNALS:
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


class Stack:
    """What the run started, stopped in reverse order within one budget. A failing stop is
    reported and the others still run; what does not stop in time is named in one line."""

    def __init__(self, console, budget: float = STOP_BUDGET):
        self.console, self.budget, self.stops = console, budget, []
        self.late: list[str] = []

    def push(self, what: str, stop) -> None:
        self.stops.append((what, stop))

    async def close(self) -> None:
        deadline = time.monotonic() + self.budget
        while self.stops:
            what, stop = self.stops.pop()
            try:
                result = stop()
                if asyncio.iscoroutine(result):
                    await asyncio.wait_for(result, max(deadline - time.monotonic(), LEAST_WAIT))
            except TimeoutError:
                self.late.append(what)
            except Exception as e:  # noqa: BLE001 - every resource gets its stop
                self.console.print(f"[red]stopping {what} failed: {type(e).__name__}: {e}[/red]", soft_wrap=True)
        if self.late:
            self.console.print(f"[yellow]could not stop in time: {', '.join(self.late)}[/yellow]", soft_wrap=True)
