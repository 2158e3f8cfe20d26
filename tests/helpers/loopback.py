"""Loopback ports for tests that start servers as children."""

import socket
import time


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port: int) -> bool:
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Listener:
    """A real TCP listener on 127.0.0.1 that accepts on a thread and counts the connections it took.

    ``stall=True`` plays a host that never answers: the accept queue (backlog 0) is filled and
    nothing is accepted, so a further connect waits for its whole time-out. ``close()`` ends it.
    """

    def __init__(self, stall: bool = False):
        import threading

        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.accepted = 0
        self._held: list[socket.socket] = []
        self._stop = threading.Event()
        self._thread = None
        if stall:
            self.server.listen(0)
            for _ in range(3):  # Linux queues backlog + 1; the rest is there to be sure
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", self.port))
                self._held.append(c)
            return
        self.server.listen(16)
        self.server.settimeout(0.05)
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def connections(self, settle: float = 0.3) -> int:
        """The connections accepted, once those still queued had `settle` seconds to be taken."""
        time.sleep(settle)
        return self.accepted

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.server.accept()
            except OSError:
                continue
            self.accepted += 1
            self._held.append(conn)

    def close(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        for c in self._held:
            c.close()
        self.server.close()
