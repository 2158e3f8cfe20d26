"""Loopback ports for tests that start servers as children."""

import select
import socket
import threading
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

    ``port`` picks the port (a free one by default). ``reply`` is sent to every connection it takes
    (bytes that speak no protocol play a peer that is not the server asked for). ``stall=True`` plays a host that never answers: the accept queue (backlog 0) is filled and
    nothing is accepted, so a further connect waits for its whole time-out. ``close()`` ends it.

    A client's connect returns once the kernel queued the connection, before the thread takes it:
    ``connections()`` therefore counts only when the queue is empty and nothing taken is uncounted.
    """

    def __init__(self, stall: bool = False, port: int = 0, reply: bytes = b""):
        self.reply = reply
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.port = self.server.getsockname()[1]
        self.accepted = 0
        self._held: list[socket.socket] = []
        self._stop = threading.Event()
        self._taking = threading.Lock()  # held from taking a connection off the queue to counting it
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
        self.server.setblocking(False)
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def connections(self, timeout: float = 5.0) -> int:
        """The connections accepted, once none waits in the queue (or `timeout` passed)."""
        deadline = time.monotonic() + timeout
        while self._thread is not None and not self._stop.is_set() and time.monotonic() < deadline:
            with self._taking:
                if not _queued(self.server):
                    break
            time.sleep(0.02)
        return self.accepted

    def _accept(self):
        while not self._stop.is_set():
            if not select.select([self.server], [], [], 0.05)[0]:
                continue
            with self._taking:
                try:
                    conn, _ = self.server.accept()
                except OSError:
                    continue
                self.accepted += 1
                self._held.append(conn)
            if self.reply:
                try:
                    conn.sendall(self.reply)
                except OSError:
                    pass

    def close(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        for c in self._held:
            c.close()
        self.server.close()


    def __enter__(self) -> "Listener":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _queued(server: socket.socket) -> bool:
    """A listening socket reads as ready while a connection waits to be accepted."""
    return bool(select.select([server], [], [], 0)[0])
