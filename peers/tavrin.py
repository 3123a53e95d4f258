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
import sys
import threading
from dataclasses import dataclass

from peers import matching
from peers.quotes import QuoteFeed, QuotePublisher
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
        refused = matching.rejection(price, qty, ordertype)
        if refused:
            return refused
        ref = self.reference_price(prodid)
        with self._book:
            order = Order(str(self._next_id), broker, prodid, bs, price, qty,
                          timetype, ordertype)
            self._next_id += 1
            order.fill_price, cancelled = matching.match(
                bs == "B", price, ordertype, timetype, ref)
            if order.fill_price is not None:
                order.state = FILLED
            elif cancelled:
                order.state = CANCELLED  # nothing to fill against now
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


class TavrinQuoteFeed(QuoteFeed):
    def __init__(self, seed=None):
        super().__init__(QUOTE_TABLES, QUOTE_PRODUCTS, seed=seed)


DEFAULT_FEED = TavrinQuoteFeed()


class TavrinQuotePublisher(QuotePublisher):
    """The quote publishers: an XPUB socket per broker quote port."""

    def __init__(self, feed: QuoteFeed | None = None, rate: float = QUOTE_RATE):
        super().__init__(QUOTE_PORTS, feed or DEFAULT_FEED, rate)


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
SERVICES = [TavrinCommandPeer, TavrinQuotePublisher, LastQuoteService]


def main() -> int:
    return run_services(IMAGE_NAME, SERVICES)


if __name__ == "__main__":
    sys.exit(main())
