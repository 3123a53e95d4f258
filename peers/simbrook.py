"""Stand-in for the simulated-trading application Simbrook.

Run it with `python3 -m peers.simbrook`: the process takes the image name
Simbrook.exe and serves every service listed in SERVICES until SIGTERM or
SIGINT (see peers.service.run_services).

Command port, UDP 127.0.0.1:10005.  Every request starts with its keyword and
is answered by exactly one datagram of at most 4096 bytes, lines separated
by "\\n" (an empty datagram when there is nothing to list):

    Order PRODID Buy|Sell PRICE QTY ORDERTYPE TIMETYPE DAYTRADE   order id
    Delete ORDERID                     "Delete OK", "order not live/found"
    CancelALL All|PRODID               cancels the working orders: "CancelALL OK"
    MayDay All|PRODID                  cancels the working orders and closes
                                       the open positions at market: "MayDay OK"
    OnAccount All|ORDERID              order records
    GetUnfinished All|ORDERID          order records of working orders
    MatchAccount All|ORDERID           fill records
    OnOpenInterest all                 open positions: PRODID,Buy|Sell,QTY
    FutureRights                       equity: EQUITY,OPEN PROFIT,AVAILABLE
    AddQuote SYMBOLS                   "AddQuote OK"

Order records:  ID,PRODID,SIDE,PRICE,QTY,ORDERTYPE,TIMETYPE,DAYTRADE,STATE
with STATE "Working", "Filled" or "Cancelled"; fill records:
ID,PRODID,SIDE,PRICE,QTY,Fill.  An order fills at once when it is MKT or its
limit reaches the product's reference price (a buy at or above it, a sell at
or below it); an IOC or FOK order that does not fill is cancelled, the rest
stay working until cancelled.

Quote publisher, ZeroMQ PUB (XPUB) on tcp 127.0.0.1:7788: two-frame messages
whose topic is the quote table ("I020" matches, "I030" bid and ask, "I080"
five levels, "I140" another table) and whose payload is TIME,PRODID,... (see
peers.quotes); tests send exact frames instead.
"""
import sys
import threading
from dataclasses import dataclass

from peers import matching
from peers.quotes import QuoteFeed, QuotePublisher
from peers.service import run_services
from peers.udp import UdpPeer

IMAGE_NAME = "Simbrook.exe"
COMMAND_PORT = 10005
DATAGRAM_MAX = 4096
DEFAULT_EQUITY = "1000000,0,1000000"
REFERENCE_PRICE = 100.0
FIRST_ORDER_ID = 1

WORKING, FILLED, CANCELLED, FILL = "Working", "Filled", "Cancelled", "Fill"


@dataclass
class Order:
    id: str
    prodid: str
    side: str
    price: str
    qty: str
    ordertype: str
    timetype: str
    daytrade: str
    state: str = WORKING
    fill_price: str | None = None

    def record(self) -> str:
        return ",".join([self.id, self.prodid, self.side, self.price, self.qty,
                         self.ordertype, self.timetype, self.daytrade,
                         self.state])

    def fill_record(self) -> str:
        return ",".join([self.id, self.prodid, self.side, self.fill_price,
                         self.qty, FILL])


def one_datagram(lines: list[str]) -> str:
    """The lines joined by "\\n", as many whole lines as fit one reply."""
    out, size = [], -1
    for line in lines:
        size += len(line.encode()) + 1
        if size > DATAGRAM_MAX:
            break
        out.append(line)
    return "\n".join(out)


class SimbrookCommandPeer(UdpPeer):
    """The command port: a small simulated broker."""

    def __init__(self, port: int = COMMAND_PORT,
                 equity_reply: str = DEFAULT_EQUITY,
                 reference_prices: dict[str, float] | None = None):
        super().__init__(port)
        self.equity_reply = equity_reply
        self.reference_prices = dict(reference_prices or {})
        self.quote_list: list[str] = []
        self.orders: list[Order] = []
        self._next_id = FIRST_ORDER_ID
        self._book = threading.Lock()

    def reference_price(self, prodid: str) -> float:
        return self.reference_prices.get(prodid, REFERENCE_PRICE)

    def positions(self) -> dict[str, int]:
        net: dict[str, int] = {}
        with self._book:
            for o in self.orders:
                if o.fill_price is not None:
                    sign = 1 if o.side == "Buy" else -1
                    net[o.prodid] = net.get(o.prodid, 0) + sign * int(o.qty)
        return {p: q for p, q in net.items() if q}

    # -- requests ------------------------------------------------------

    def handle(self, data: bytes) -> list:
        text = data.decode("utf-8", errors="replace")
        keyword, _, arg = text.partition(" ")
        if keyword == "Order":
            fields = arg.split(" ")
            if len(fields) != 7:
                return ["order rejected: expected 7 fields"]
            return [self.order(*fields)]
        if text == "FutureRights":
            return [self.equity_reply]
        if text == "OnOpenInterest all":
            return [one_datagram([f"{p},{'Buy' if q > 0 else 'Sell'},{abs(q)}"
                                  for p, q in self.positions().items()])]
        answers = {
            "Delete": self.delete,
            "CancelALL": self.cancel_all,
            "MayDay": self.may_day,
            "OnAccount": lambda a: one_datagram(self.records(a)),
            "GetUnfinished": lambda a: one_datagram(self.records(a, WORKING)),
            "MatchAccount": lambda a: one_datagram(self.fills(a)),
            "AddQuote": self.add_quote,
        }
        if keyword in answers and arg:
            return [answers[keyword](arg)]
        return ["unknown command"]

    def order(self, prodid, side, price, qty, ordertype, timetype,
              daytrade) -> str:
        if side not in ("Buy", "Sell"):
            return "order rejected: side must be Buy or Sell"
        refused = matching.rejection(price, qty, ordertype)
        if refused:
            return refused
        ref = self.reference_price(prodid)
        with self._book:
            order = Order(str(self._next_id), prodid, side, price, qty,
                          ordertype, timetype, daytrade)
            self._next_id += 1
            order.fill_price, cancelled = matching.match(
                side == "Buy", price, ordertype, timetype, ref)
            if order.fill_price is not None:
                order.state = FILLED
            elif cancelled:
                order.state = CANCELLED  # nothing to fill against now
            self.orders.append(order)
        return order.id

    def records(self, orderid: str, state: str | None = None) -> list[str]:
        with self._book:
            return [o.record() for o in self.orders
                    if orderid in ("All", o.id) and state in (None, o.state)]

    def fills(self, orderid: str) -> list[str]:
        with self._book:
            return [o.fill_record() for o in self.orders
                    if orderid in ("All", o.id) and o.fill_price is not None]

    def delete(self, orderid: str) -> str:
        with self._book:
            for o in self.orders:
                if o.id == orderid:
                    if o.state != WORKING:
                        return "order not live"
                    o.state = CANCELLED
                    return "Delete OK"
        return "order not found"

    def cancel_all(self, prodid: str) -> str:
        with self._book:
            for o in self.orders:
                if o.state == WORKING and prodid in ("All", o.prodid):
                    o.state = CANCELLED
        return "CancelALL OK"

    def may_day(self, prodid: str) -> str:
        self.cancel_all(prodid)
        for product, net in self.positions().items():
            if prodid in ("All", product):
                self.order(product, "Sell" if net > 0 else "Buy", "0",
                           str(abs(net)), "MKT", "IOC", "0")
        return "MayDay OK"

    def add_quote(self, symbols: str) -> str:
        self.quote_list = [s for s in symbols.split(",") if s]
        return "AddQuote OK"


QUOTE_PORT = 7788
QUOTE_TABLES = ("I020", "I030", "I080", "I140")
QUOTE_KINDS = {"I020": "match", "I030": "commission", "I080": "updn5"}
QUOTE_PRODUCTS = ("TXFF6", "MXFF6")
QUOTE_RATE = 10.0  # generated rounds per second: one message per table and product


class SimbrookQuoteFeed(QuoteFeed):
    def __init__(self, seed=None):
        super().__init__(QUOTE_TABLES, QUOTE_PRODUCTS, QUOTE_KINDS, seed=seed)


class SimbrookQuotePublisher(QuotePublisher):
    """The simulator's one quote publisher on port 7788."""

    def __init__(self, feed: QuoteFeed | None = None, rate: float = QUOTE_RATE):
        super().__init__((QUOTE_PORT,), feed or SimbrookQuoteFeed(), rate)


# Services started by main(), in order.
SERVICES = [SimbrookCommandPeer, SimbrookQuotePublisher]


def main() -> int:
    return run_services(IMAGE_NAME, SERVICES)


if __name__ == "__main__":
    sys.exit(main())
