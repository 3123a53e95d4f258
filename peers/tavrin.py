"""Stand-in for the desktop trading application Tavrin.

Run it with `python3 -m peers.tavrin`: the process takes the image name
Tavrin.exe and serves every service listed in SERVICES until SIGTERM or
SIGINT.  Each service is a class with start() and stop() (and optionally
describe(), for the start-up line) whose constructor takes no required
arguments; add new ones (quote publishers, last quote) to SERVICES.

Command port, UDP 127.0.0.1:5656.  Requests are blank-separated fields:

    BROKER PRODID BS PRICE QTY TIMETYPE ORDERTYPE DAYTRADE [ANC]   order
    BROKER Delete ORDERID                                          cancel
    BROKER ORDERID | BROKER All                                    account (listed)
    BROKER GetEquity                                               equity
    BROKER AddQuote SYMBOLS 0|1                                    quote list
    BROKER | BROKER-PRODID    (no blank at all)                    positions (listed)
    get_status                                                     login

A listed reply is one datagram per line and then "over".
Account lines:  ID,BROKER,PRODID,BS,PRICE,QTY,TIMETYPE,ORDERTYPE,STATE
with STATE "委託" while the order is live, "完成" once filled and "已刪單"
once cancelled; a fill adds  ID,BROKER,PRODID,BS,PRICE,QTY,成交.
An order fills at once when it is MKT or its limit reaches the product's
reference price (a buy at or above it, a sell at or below it); otherwise it
stays live until cancelled.

Quote publishers, ZeroMQ PUB (XPUB) on tcp 127.0.0.1:17788..17797, one per
broker connection.  Each message has two frames: the table name as topic
and the payload TIME,PRODID,... (the fields after the product depend on the
table).  Generated quotes go out at a configurable rate for the configured
tables and products; tests send exact frames instead.

Last-quote service, UDP 127.0.0.1 on each quote port minus 1000: the
request TABLE_PRODID is answered with the last payload of that product in
that table, or with an empty datagram when there is none.
"""
import datetime
import queue
import random
import sys
import threading
import time
from dataclasses import dataclass

import zmq

from peers.service import run_services
from peers.udp import OVER, UdpPeer

IMAGE_NAME = "Tavrin.exe"
COMMAND_PORT = 5656
DEFAULT_STATUS = "1,user@example.com,secret"
DEFAULT_EQUITY = "1000000,0,1000000"
REFERENCE_PRICE = 100.0
FIRST_ORDER_ID = 1001

LIVE, FILLED, CANCELLED, FILL = "委託", "完成", "已刪單", "成交"


@dataclass
class Order:
    id: str
    broker: str
    prodid: str
    bs: str
    price: str
    qty: str
    timetype: str
    ordertype: str
    state: str = LIVE
    fill_price: str | None = None

    def lines(self) -> list[str]:
        out = [",".join([self.id, self.broker, self.prodid, self.bs,
                         self.price, self.qty, self.timetype, self.ordertype,
                         self.state])]
        if self.fill_price is not None:
            out.append(",".join([self.id, self.broker, self.prodid, self.bs,
                                 self.fill_price, self.qty, FILL]))
        return out


def _number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def _price_text(value: float) -> str:
    return str(int(value)) if value == int(value) else str(value)


class TavrinCommandPeer(UdpPeer):
    """The command port: a small order book per broker."""

    def __init__(self, port: int = COMMAND_PORT, status_reply: str = DEFAULT_STATUS,
                 equity_reply: str = DEFAULT_EQUITY,
                 reference_prices: dict[str, float] | None = None):
        super().__init__(port)
        self.status_reply = status_reply
        self.equity_reply = equity_reply
        self.reference_prices = dict(reference_prices or {})
        self.quote_list: dict[str, list[str]] = {}
        self.orders: list[Order] = []
        self._next_id = FIRST_ORDER_ID
        self._book = threading.Lock()

    def reference_price(self, prodid: str) -> float:
        return self.reference_prices.get(prodid, REFERENCE_PRICE)

    def account_lines(self, broker: str, orderid: str = "All") -> list[str]:
        with self._book:
            return [line for o in self.orders
                    if o.broker == broker and orderid in ("All", o.id)
                    for line in o.lines()]

    def positions(self, broker: str, prodid: str = "") -> list[str]:
        net: dict[str, int] = {}
        with self._book:
            for o in self.orders:
                if (o.broker == broker and o.state == FILLED
                        and prodid in ("", o.prodid)):
                    sign = 1 if o.bs == "B" else -1
                    net[o.prodid] = net.get(o.prodid, 0) + sign * int(o.qty)
        return [f"{p},{'B' if q > 0 else 'S'},{abs(q)}"
                for p, q in net.items() if q]

    # -- requests ------------------------------------------------------

    def handle(self, data: bytes) -> list:
        text = data.decode("utf-8", errors="replace")
        if text == "get_status":
            return [self.status_reply]
        if " " not in text:
            broker, _, prodid = text.partition("-")
            return self.positions(broker, prodid) + [OVER]
        fields = text.split(" ")
        broker, verb = fields[0], fields[1]
        if len(fields) == 2 and verb == "GetEquity":
            return [self.equity_reply]
        if len(fields) == 3 and verb == "Delete":
            return [self.delete(broker, fields[2])]
        if len(fields) == 4 and verb == "AddQuote":
            return [self.add_quote(broker, fields[2], fields[3])]
        if len(fields) == 2:
            return self.account_lines(broker, verb) + [OVER]
        if len(fields) in (8, 9):
            return [self.order(*fields[:8])]
        return ["unknown command"]

    def order(self, broker, prodid, bs, price, qty, timetype, ordertype,
              daytrade) -> str:
        if bs not in ("B", "S"):
            return "order rejected: bs must be B or S"
        if ordertype not in ("LMT", "MKT"):
            return "order rejected: unknown order type"
        if not qty.isdigit() or int(qty) <= 0:
            return "order rejected: bad quantity"
        limit = _number(price)
        if limit is None and ordertype != "MKT":
            return "order rejected: bad price"
        ref = self.reference_price(prodid)
        with self._book:
            order = Order(str(self._next_id), broker, prodid, bs, price, qty,
                          timetype, ordertype)
            self._next_id += 1
            if ordertype == "MKT":
                order.fill_price = _price_text(ref)
            elif (bs == "B" and limit >= ref) or (bs == "S" and limit <= ref):
                order.fill_price = price
            elif timetype in ("IOC", "FOK"):
                order.state = CANCELLED  # nothing to fill against now
            if order.fill_price is not None:
                order.state = FILLED
            self.orders.append(order)
        return order.id

    def delete(self, broker: str, orderid: str) -> str:
        with self._book:
            for o in self.orders:
                if o.broker == broker and o.id == orderid:
                    if o.state != LIVE:
                        return "order not live"
                    o.state = CANCELLED
                    return "Delete OK"
        return "order not found"

    def add_quote(self, broker: str, symbols: str, append: str) -> str:
        listed = [s for s in symbols.split(",") if s]
        if append == "1":
            self.quote_list.setdefault(broker, []).extend(listed)
        else:
            self.quote_list[broker] = listed
        return "AddQuote OK"


QUOTE_PORTS = tuple(range(17788, 17798))
LAST_QUOTE_OFFSET = 1000
QUOTE_TABLES = ("match", "commission", "updn5")
QUOTE_PRODUCTS = ("TXFF6", "MXFF6", "2330")
QUOTE_RATE = 10.0  # generated rounds per second: one message per table and product


class QuoteFeed:
    """Generated quotes: a random walk per product, and the last payload of
    each table and product."""

    def __init__(self, tables=QUOTE_TABLES, products=QUOTE_PRODUCTS, seed=None):
        self.tables = tuple(tables)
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
            if table == "match":
                qty = self._random.randint(1, 10)
                self._volume[prod] = self._volume.get(prod, 0) + qty
                fields = [_price_text(price), str(qty), str(self._volume[prod])]
            elif table == "commission":
                fields = [_price_text(price - 1), str(self._random.randint(1, 50)),
                          _price_text(price + 1), str(self._random.randint(1, 50))]
            else:
                fields = [_price_text(price - i) for i in range(1, 6)]
                fields += [_price_text(price + i) for i in range(1, 6)]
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


DEFAULT_FEED = QuoteFeed()


class QuotePublisher:
    """The quote publishers: an XPUB socket per quote port, served from one
    thread.  rate > 0 publishes generated rounds; tests send exact frames
    with send() or queue them for the next subscription with
    send_on_subscribe()."""

    def __init__(self, ports=QUOTE_PORTS, feed: QuoteFeed | None = None,
                 rate: float = QUOTE_RATE):
        self.ports = tuple(ports)
        self.feed = feed or DEFAULT_FEED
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
            raise OSError(exc.errno, f"quote port: {exc}") from None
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


class LastQuoteService:
    """The last-quote service: a UdpPeer on each quote port minus 1000,
    answering from the feed; peer(quote_port).answer(...) gives an exact
    answer."""

    def __init__(self, ports=QUOTE_PORTS, feed: QuoteFeed | None = None):
        self.feed = feed or DEFAULT_FEED
        self.peers = {port: UdpPeer(port - LAST_QUOTE_OFFSET, handler=self._answer)
                      for port in ports}

    def _answer(self, data: bytes) -> list:
        return [self.feed.last(data.decode("utf-8", errors="replace"))]

    def peer(self, quote_port: int) -> UdpPeer:
        return self.peers[quote_port]

    def start(self):
        try:
            for peer in self.peers.values():
                peer.start()
        except OSError:
            self.stop()
            raise
        return self

    def stop(self):
        for peer in self.peers.values():  # all at once: each waits for its thread
            peer._stopping.set()
        for peer in self.peers.values():
            peer.stop()

    def describe(self) -> str:
        ports = [p.port for p in self.peers.values()]
        return f"{type(self).__name__} udp 127.0.0.1:{min(ports)}-{max(ports)}"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# Services started by main(), in order.
SERVICES = [TavrinCommandPeer, QuotePublisher, LastQuoteService]


def main() -> int:
    return run_services(IMAGE_NAME, SERVICES)


if __name__ == "__main__":
    sys.exit(main())
