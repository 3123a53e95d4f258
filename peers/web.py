"""An HTTP or HTTPS service on the loopback address that answers form POSTs
from a handler or with exact replies a test has set per path, and records
every request it receives (method, path, headers in order, raw body)."""
import collections
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from peers import bind_error

HOST = "127.0.0.1"
IO_TIMEOUT = 30.0


class Headers(list):
    """A request's headers in the order received, as (name, value) pairs;
    headers["Name"] is the first value of that name in any case."""

    def __getitem__(self, key):
        if not isinstance(key, str):
            return super().__getitem__(key)
        for name, value in self:
            if name.lower() == key.lower():
                return value
        raise KeyError(key)


@dataclass
class Request:
    method: str
    path: str
    version: str
    headers: Headers
    body: bytes

    @property
    def fields(self) -> list[tuple[str, str]]:
        """The form fields of the body, decoded."""
        return urllib.parse.parse_qsl(self.body.decode("ascii"),
                                      keep_blank_values=True)

    def header_names(self) -> list[str]:
        return [name.lower() for name, _ in self.headers]


@dataclass
class Reply:
    body: bytes = b""
    status: int = 200
    headers: tuple = ()


def _to_bytes(body) -> bytes:
    return body.encode() if isinstance(body, str) else bytes(body)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self._serve()

    def do_GET(self):
        self._serve()

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        request = Request(self.command, self.path, self.request_version,
                          Headers(self.headers.items()), body)
        peer = self.server.peer
        reply = peer._dispatch(request)
        self.send_response(reply.status)
        names = set()
        for name, value in reply.headers:
            self.send_header(name, value)
            names.add(name.lower())
        if peer.content_type and "content-type" not in names:
            self.send_header("Content-Type", peer.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply.body)
        self.close_connection = True

    def log_message(self, *args):
        pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, peer, address, tls):
        self.peer = peer
        self.tls = tls
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        request.settimeout(IO_TIMEOUT)
        if self.tls is None:
            return super().finish_request(request, client_address)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except OSError as exc:  # a client that refuses the certificate
            self.peer.tls_errors.append(exc)
            return
        try:
            super().finish_request(conn, client_address)
        finally:
            conn.close()

    def handle_error(self, request, client_address):
        print(f"{type(self.peer).__name__}: error serving {client_address}: "
              f"{sys.exc_info()[1]!r}", file=sys.stderr)


class FormHttpPeer:
    """Serves 127.0.0.1:port (HTTPS when certfile and keyfile are given).

    peer.reply(path, body, status, headers) sets the exact reply for a path
    (query included) until peer.clear(); peer.answer(...) queues one for the
    next request to the path only, ahead of any set reply.  Other requests
    get handle(request), by default 404; a handler that raises answers 500.
    peer.received lists every Request.  Port 0 binds a free port; peer.port
    then holds it.  Replies carry content_type unless they name their own."""

    content_type: str | None = None

    def __init__(self, port: int, certfile: str | None = None,
                 keyfile: str | None = None):
        self.port = port
        self.certfile = certfile
        self.keyfile = keyfile
        self.received: list[Request] = []
        self.tls_errors: list[OSError] = []
        self._replies: dict[str, Reply] = {}
        self._answers: dict[str, collections.deque] = collections.defaultdict(
            collections.deque)
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    @property
    def scheme(self) -> str:
        return "https" if self.certfile else "http"

    def url(self, path: str = "/", host: str = HOST) -> str:
        return f"{self.scheme}://{host}:{self.port}{path}"

    def start(self):
        if self._server is not None:
            return self
        tls = None
        if self.certfile:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(self.certfile, self.keyfile)
        try:
            self._server = _Server(self, (HOST, self.port), tls)
        except OSError as exc:
            raise bind_error(exc, f"tcp {HOST}:{self.port}") from None
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
            name=f"{type(self).__name__}:{self.port}", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._server.shutdown()
        self._thread.join()
        self._server.server_close()
        self._server = None
        self._thread = None

    def describe(self) -> str:
        return f"{type(self).__name__} {self.url('')}"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- test controls -------------------------------------------------

    def reply(self, path: str, body=b"", status: int = 200, headers=()):
        with self._lock:
            self._replies[path] = Reply(_to_bytes(body), status, tuple(headers))

    def answer(self, path: str, body=b"", status: int = 200, headers=()):
        with self._lock:
            self._answers[path].append(Reply(_to_bytes(body), status, tuple(headers)))

    def clear(self):
        with self._lock:
            self._replies.clear()
            self._answers.clear()
            self.received.clear()
            self.tls_errors.clear()

    def requests(self, path: str | None = None) -> list[Request]:
        """The requests received, or those to path."""
        with self._lock:
            return [r for r in self.received if path is None or r.path == path]

    def requests_to(self, path: str) -> list[Request]:
        return self.requests(path)

    # -- serving -------------------------------------------------------

    def handle(self, request: Request) -> Reply:
        return Reply(b"not found", 404)

    def _dispatch(self, request: Request) -> Reply:
        with self._lock:
            self.received.append(request)
            queued = self._answers.get(request.path)
            reply = queued.popleft() if queued else self._replies.get(request.path)
        if reply is not None:
            return reply
        try:
            return self.handle(request)
        except Exception as exc:  # keep serving; the client sees the 500
            print(f"{type(self).__name__}: {exc!r} on {request.method} {request.path}",
                  file=sys.stderr)
            return Reply(b"", 500)


class RawHttpPeer:
    """Answers every connection to 127.0.0.1:port with exact bytes, for
    replies that no well-behaved server sends: it reads one request (its
    head and a Content-Length body), records it in peer.received as the raw
    bytes, writes peer.raw (a byte at a time when byte_by_byte) and closes.
    HTTPS when certfile and keyfile are given (peer.server_names records
    the name each client sent in its handshake).  Port 0 binds a free port;
    peer.port then holds it."""

    def __init__(self, raw: bytes = b"", port: int = 0,
                 certfile: str | None = None, keyfile: str | None = None,
                 byte_by_byte: bool = False):
        self.raw = raw
        self.byte_by_byte = byte_by_byte
        self.port = port
        self.received: list[bytes] = []
        self.errors: list[OSError] = []
        self.server_names: list[str | None] = []  # each TLS client's SNI
        self._tls = None
        if certfile:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(certfile, keyfile)
            self._tls.sni_callback = lambda _sock, name, _ctx: self.server_names.append(name)
        self._listener = None
        self._thread = None
        self._stopping = threading.Event()

    @property
    def scheme(self) -> str:
        return "https" if self._tls else "http"

    @property
    def host(self) -> str:
        return f"{HOST}:{self.port}"

    def url(self, path: str = "/", host: str = HOST) -> str:
        return f"{self.scheme}://{host}:{self.port}{path}"

    def start(self):
        self._listener = socket.create_server((HOST, self.port))
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True,
                                        name=f"RawHttpPeer:{self.port}")
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._thread.join()
        self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except TimeoutError:
                continue
            conn.settimeout(IO_TIMEOUT)
            try:
                if self._tls is not None:
                    conn = self._tls.wrap_socket(conn, server_side=True)
                self._answer(conn)
            except OSError as exc:  # a client that refused the certificate or hung up
                self.errors.append(exc)
            finally:
                conn.close()

    def _answer(self, conn):
        request = b""
        while b"\r\n\r\n" not in request:
            data = conn.recv(65536)
            if not data:
                return
            request += data
        head = request.split(b"\r\n\r\n", 1)[0]
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(request) - len(head) - 4 < length:
            data = conn.recv(65536)
            if not data:
                break
            request += data
        self.received.append(request)
        if self.byte_by_byte:  # each byte its own segment, a moment apart
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for at in range(len(self.raw)):
                conn.sendall(self.raw[at:at + 1])
                time.sleep(0.001)
        else:
            conn.sendall(self.raw)
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):  # until the client hangs up: no reset under unread bytes
            pass
