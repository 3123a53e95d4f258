"""Quote publishing shared by the application stand-ins: generated quotes
(QuoteFeed) and ZeroMQ publishers that tests can drive exactly
(QuotePublisher).

A quote message has two frames: the table name as topic and the payload
TIME,PRODID,... whose fields after the product depend on the kind of the
table: "match" (PRICE,QTY,TOTAL), "commission" (BID,BIDQTY,ASK,ASKQTY) or
anything else (five bids and five asks)."""
import datetime
import queue
import random
import threading
import time

import zmq

from peers import bind_error
from peers.matching import price_text

REFERENCE_PRICE = 100.0


class QuoteFeed:
    """Generated quotes: a random walk per product, and the last payload of
    each table and product."""

    def __init__(self, tables, products, kinds=None, seed=None):
        self.tables = tuple(tables)
        self.kinds = dict(kinds or {})
        self.products = tuple(products)
        self._random = random.Random(seed)
        self._price = {p: REFERENCE_PRICE for p in self.products}
        self._volume = {p: 0 for p in self.products}
        self._last: dict[tuple[str, str], str] = {}
        self._lock = threading.Lock()

    def payload(self, table: str, prod: str) -> str:
        """A new payload of the product in the table, remembered as its last."""
        with self._lock:
            now = datetime.datetime.now().strftime("%H%M%S%f")
            price = max(1.0, self._price.get(prod, REFERENCE_PRICE)
                        + self._random.choice((-1.0, 0.0, 1.0)))
            self._price[prod] = price
            kind = self.kinds.get(table, table)
            if kind == "match":
                qty = self._random.randint(1, 10)
                self._volume[prod] = self._volume.get(prod, 0) + qty
                fields = [price_text(price), str(qty), str(self._volume[prod])]
            elif kind == "commission":
                fields = [price_text(price - 1), str(self._random.randint(1, 50)),
                          price_text(price + 1), str(self._random.randint(1, 50))]
            else:
                fields = [price_text(price - i) for i in range(1, 6)]
                fields += [price_text(price + i) for i in range(1, 6)]
            text = ",".join([now, prod] + fields)
            self._last[(table, prod)] = text
            return text

    def round(self):
        """(topic, payload) of every table and product."""
        return [(t, self.payload(t, p)) for t in self.tables for p in self.products]

    def last(self, key: str) -> str:
        """The last payload for a last-quote key TABLE_PRODID, made now when
        the product is one of the feed's; empty otherwise."""
        for table in self.tables:
            if key.startswith(table + "_"):
                prod = key[len(table) + 1:]
                if prod not in self.products:
                    return ""
                with self._lock:
                    last = self._last.get((table, prod))
                return last if last is not None else self.payload(table, prod)
        return ""


class QuotePublisher:
    """The quote publishers: an XPUB socket per quote port, served from one
    thread.  rate > 0 publishes generated rounds; tests send exact frames
    with send() or queue them for the next subscription with
    send_on_subscribe()."""

    def __init__(self, ports, feed: QuoteFeed, rate: float):
        self.ports = tuple(ports)
        self.feed = feed
        self.rate = rate
        self.subscriptions: dict[int, list[bytes]] = {p: [] for p in self.ports}
        self._pending: dict[int, list[list[bytes]]] = {}
        self._commands: queue.Queue = queue.Queue()
        self._cond = threading.Condition()
        self._context = None
        self._sockets: dict[int, zmq.Socket] = {}
        self._thread = None
        self._stopping = threading.Event()

    def start(self):
        if self._thread is not None:
            return self
        self._context = zmq.Context()
        try:
            for port in self.ports:
                sock = self._context.socket(zmq.XPUB)
                sock.setsockopt(zmq.LINGER, 0)
                sock.setsockopt(zmq.XPUB_VERBOSE, 1)
                self._sockets[port] = sock
                sock.bind(f"tcp://127.0.0.1:{port}")
        except zmq.ZMQError as exc:
            self._close()
            bare = OSError(exc.errno, zmq.strerror(exc.errno))  # without pyzmq's address
            raise bind_error(bare, f"tcp 127.0.0.1:{port}") from None
        self._stopping.clear()
        self._thread = threading.Thread(target=self._serve, name="QuotePublisher",
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread is None:
            return
        self._stopping.set()
        self._thread.join()
        self._thread = None
        self._close()

    def _close(self):
        for sock in self._sockets.values():
            sock.close()
        self._sockets.clear()
        self._context.term()
        self._context = None

    def describe(self) -> str:
        return (f"{type(self).__name__} zmq 127.0.0.1:{self.ports[0]}-{self.ports[-1]}")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- test controls -------------------------------------------------

    def send(self, port: int, *frames, timeout: float = 5.0):
        """Publish one message of these frames (str or bytes) on the port."""
        done = threading.Event()
        self._commands.put((port, [_to_frame(f) for f in frames], done))
        if not done.wait(timeout):
            raise TimeoutError("the publisher thread did not send")

    def send_on_subscribe(self, port: int, *messages):
        """Publish the messages (each a tuple of frames) on the port as soon
        as the next subscription reaches it."""
        with self._cond:
            self._pending.setdefault(port, []).append(
                [[_to_frame(f) for f in m] for m in messages])

    def wait_subscribed(self, port: int, count: int = 1, timeout: float = 5.0) -> bool:
        """Wait until the port has seen `count` subscriptions in all."""
        with self._cond:
            return self._cond.wait_for(
                lambda: sum(1 for s in self.subscriptions[port] if s[:1] == b"\x01") >= count,
                timeout)

    # -- serving -------------------------------------------------------

    def _serve(self):
        poller = zmq.Poller()
        for sock in self._sockets.values():
            poller.register(sock, zmq.POLLIN)
        by_socket = {sock: port for port, sock in self._sockets.items()}
        next_round = time.monotonic()
        while not self._stopping.is_set():
            for sock, _ in poller.poll(5):
                self._subscription(by_socket[sock], sock.recv())
            while True:
                try:
                    port, frames, done = self._commands.get_nowait()
                except queue.Empty:
                    break
                self._sockets[port].send_multipart(frames)
                done.set()
            if self.rate > 0 and time.monotonic() >= next_round:
                next_round = max(next_round + 1.0 / self.rate, time.monotonic() - 1.0)
                messages = [[t.encode(), p.encode()] for t, p in self.feed.round()]
                for sock in self._sockets.values():
                    for frames in messages:
                        sock.send_multipart(frames)

    def _subscription(self, port: int, message: bytes):
        with self._cond:
            self.subscriptions[port].append(message)
            queued = self._pending.pop(port, None) if message[:1] == b"\x01" else None
            self._cond.notify_all()
        for messages in queued or []:
            for frames in messages:
                self._sockets[port].send_multipart(frames)


def _to_frame(frame) -> bytes:
    return frame.encode() if isinstance(frame, str) else bytes(frame)
