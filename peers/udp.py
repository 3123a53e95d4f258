"""A UDP service on the loopback address that answers from a handler or from
answers a test has queued, and records every datagram it receives."""
import collections
import select
import socket
import sys
import threading
import time

from peers import bind_error

HOST = "127.0.0.1"
OVER = "over"


def _to_bytes(datagram) -> bytes:
    return datagram.encode() if isinstance(datagram, str) else bytes(datagram)


class UdpPeer:
    """Serves 127.0.0.1:port from a daemon thread.

    handler(data) -> list of datagrams (bytes or str) is the default answer;
    an empty list answers nothing.  peer.answer(...) queues an exact answer
    for the next request, and peer.silent = True answers nothing at all.
    Port 0 binds a free port; peer.port then holds it."""

    def __init__(self, port: int, handler=None):
        self.port = port
        self.handler = handler
        self.silent = False
        self.received: list[bytes] = []
        self.last_sender = None
        self.errors: list[BaseException] = []
        self._answers = collections.deque()
        self._cond = threading.Condition()
        self._sock = None
        self._thread = None
        self._stopping = threading.Event()

    # -- lifecycle -----------------------------------------------------

    def start(self):
        if self._thread is not None:
            return self
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((HOST, self.port))
        except OSError as exc:
            sock.close()
            raise bind_error(exc, f"udp {HOST}:{self.port}") from None
        self._sock = sock
        self.port = sock.getsockname()[1]
        self._stopping.clear()
        self._thread = threading.Thread(
            target=self._serve, name=f"{type(self).__name__}:{self.port}",
            daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread is None:
            return
        self._stopping.set()
        self._thread.join()
        self._thread = None
        self._sock.close()
        self._sock = None

    def describe(self) -> str:
        return f"{type(self).__name__} udp {HOST}:{self.port}"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- test controls -------------------------------------------------

    def answer(self, *datagrams):
        """Queue the datagrams sent back for the next request (none: the
        next request is left unanswered)."""
        with self._cond:
            self._answers.append([_to_bytes(d) for d in datagrams])

    def answer_listed(self, *lines):
        """Queue a listed answer: each line, then the terminator."""
        self.answer(*lines, OVER)

    def reply_to_last(self, *datagrams):
        """Send datagrams now to the sender of the last request (a late answer)."""
        for datagram in datagrams:
            self._sock.sendto(_to_bytes(datagram), self.last_sender)

    def wait_for(self, n: int, timeout: float = 5.0) -> bool:
        """Wait until n datagrams have been received in all."""
        with self._cond:
            return self._cond.wait_for(lambda: len(self.received) >= n,
                                       timeout)

    @property
    def received_text(self) -> list[str]:
        with self._cond:
            return [d.decode(errors="replace") for d in self.received]

    def clear(self):
        with self._cond:
            self.received.clear()
            self._answers.clear()

    # -- serving -------------------------------------------------------

    def handle(self, data: bytes) -> list:
        """Default answer to a request: the handler's, else nothing."""
        return self.handler(data) if self.handler else []

    def _serve(self):
        sock = self._sock
        while not self._stopping.is_set():
            ready, _, _ = select.select([sock], [], [], 0.05)
            if not ready:
                continue
            try:
                data, addr = sock.recvfrom(65535)
            except OSError:
                continue
            with self._cond:
                self.received.append(data)
                self.last_sender = addr
                queued = self._answers.popleft() if self._answers else None
                self._cond.notify_all()
            if self.silent:
                continue
            if queued is None:
                try:
                    queued = [_to_bytes(d) for d in self.handle(data)]
                except Exception as exc:  # keep serving; tests can look
                    self.errors.append(exc)
                    print(f"{type(self).__name__}: {exc!r} on {data!r}",
                          file=sys.stderr)
                    continue
            for datagram in queued:
                try:
                    sock.sendto(datagram, addr)
                except OSError:
                    break


def exchange(port: int, request, listed: bool = False,
             timeout: float | None = 5.0, host: str = HOST) -> list[bytes]:
    """Send one request and read the reply as the command clients do: one
    datagram, or datagrams up to one that is exactly "over" (included)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        sock.connect((host, port))
        sock.send(_to_bytes(request))
        reply = [sock.recv(4096)]
        while listed and reply[-1] != OVER.encode():
            reply.append(sock.recv(4096))
        return reply


def wait_until_answers(port: int, request, timeout: float = 5.0) -> bool:
    """Poll a UDP service until it answers a request."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            exchange(port, request, timeout=0.2)
            return True
        except OSError:  # refused or timed out: not up yet
            time.sleep(0.05)
    return False
