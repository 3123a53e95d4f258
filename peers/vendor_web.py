"""Stand-in for the vendor web data service: HTTPS on 127.0.0.1:8443 with a
certificate of a test authority (peers/certs.py).

Run it with `python3 -m peers.vendor_web`: it uses the CA and certificate in
VENDOR_WEB_TLS_DIR (ca.pem, server.pem, server.key), making them there (or in
a new temporary directory) when missing, and prints one line naming the CA
file to trust (SSL_CERT_FILE) once it serves.

Form POSTs, answered as the vendor's service does:

    /assets/api/tolvi/tav_login.php        email, passwd (SHA-512 hex), app, ip
        "1" logged in, "2" wrong password, "3" unknown account
    /assets/api/tolvi/marketinfo/fetchmarketinfo.php   table, arg1, arg2, arg3
        a header line, then one row a line (see MARKET_TABLES); an unknown
        table gets the empty reply
    /assets/download/getKbar.php           numbers, product, type, day_night
    /assets/download/getKbarm.php          daily / minute bars, one a line:
        DATE,OPEN,HIGH,LOW,CLOSE,VOLUME    (DATE "YYYY/MM/DD" or "YYYY/MM/DD HH:MM")
    /assets/download/getIndicator.php      ... and spar "NAME[,P1[,P2[,P3]]]"
    /assets/download/getIndicatorm.php
        KD             "[K,...],[D,...]"
        MACD, BBANDS   three lines "[v,...]" (DIF, MACD, OSC / upper, middle, lower)
        SMA, WMA, EMA, RSI   "v,..."
        other names    the empty reply
    /assets/api/tolvi/getdata.php          email, passwd, kind, last_date
        the minute data of the trading days after last_date ("YYYYMMDD", or
        "0" for the last MINUTE_DAYS days) as a gzip tar archive: directories
        Minutes/ and Minutes/<Kind>/, and per day a member
        Minutes/<Kind>/YYYYMMDD.tar, itself a tar of YYYYMMDD_<PRODUCT>.csv
        for each of MINUTE_PRODUCTS, one line per minute of the day session:
        "YYYY/MM/DD HH:MM,OPEN,HIGH,LOW,CLOSE,VOLUME,AMOUNT".
        "2" when nothing is newer, "-1" for a login the service refuses
    /assets/download/getSomeKbar.php       sdate, edate, product, kind, dn, cycle
        bars of `cycle` minutes of the days from sdate to edate (YYYYMMDD or
        YYYY-MM-DD), one a line: "YYYY-MM-DD HH:MM:SS PRODUCT OPEN HIGH LOW
        CLOSE VOLUME AMOUNT" (time: the bar's last minute); "-1" for none.
        kind and dn are accepted as they come (the day session only)

The one default account is ACCOUNT_EMAIL with password ACCOUNT_PASSWORD, the
login that the Tavrin stand-in reports.
"""
import datetime
import functools
import gzip
import hashlib
import io
import os
import random
import sys
import tarfile
import tempfile

from peers.certs import make_server_files, server_files
from peers.service import serve_until_stopped
from peers.web import FormHttpPeer, Reply

PORT = 8443
ACCOUNT_EMAIL = "user@example.com"
ACCOUNT_PASSWORD = "secret"

LOGIN_PATH = "/assets/api/tolvi/tav_login.php"
MARKET_INFO_PATH = "/assets/api/tolvi/marketinfo/fetchmarketinfo.php"
KBAR_PATHS = {"/assets/download/getKbar.php": False,
              "/assets/download/getKbarm.php": True}
INDICATOR_PATHS = {"/assets/download/getIndicator.php": False,
                   "/assets/download/getIndicatorm.php": True}
DEFAULT_BARS = 10
MAX_BARS = 2000
DATA_PATH = "/assets/api/tolvi/getdata.php"
READY_BARS_PATH = "/assets/download/getSomeKbar.php"
MINUTE_PRODUCTS = ("TXF", "MXF", "2330")
MINUTE_DAYS = 5


def digest(password: str) -> str:
    return hashlib.sha512(password.encode()).hexdigest()


def _count(text: str) -> int:
    try:
        return max(1, min(MAX_BARS, int(text)))
    except ValueError:
        return DEFAULT_BARS


def _fmt(value: float) -> str:
    return f"{value:.2f}".rstrip("0").rstrip(".")


def _series(values) -> str:
    return ",".join(_fmt(v) for v in values)


# -- bars ----------------------------------------------------------------

WARMUP = 60


@functools.lru_cache(maxsize=64)
def _history(product: str, minutes: bool, today: datetime.date):
    rng = random.Random(f"{product}/{minutes}")
    count = MAX_BARS + WARMUP
    price = 100 + rng.random() * 17900
    if minutes:
        end = datetime.datetime.combine(today, datetime.time(13, 45))
        stamps = [end - datetime.timedelta(minutes=i) for i in range(count)]
        texts = [s.strftime("%Y/%m/%d %H:%M") for s in reversed(stamps)]
    else:
        days, day = [], today
        while len(days) < count:
            if day.weekday() < 5:
                days.append(day)
            day -= datetime.timedelta(days=1)
        texts = [d.strftime("%Y/%m/%d") for d in reversed(days)]
    step = 0.002 if minutes else 0.015
    out = []
    for text in texts:
        open_ = price
        close = max(1.0, open_ * (1 + rng.gauss(0, step)))
        high = max(open_, close) * (1 + abs(rng.gauss(0, step / 3)))
        low = min(open_, close) * (1 - abs(rng.gauss(0, step / 3)))
        volume = rng.randint(1000, 200000) // (20 if minutes else 1)
        out.append((text, round(open_), round(high), round(low), round(close), volume))
        price = close
    return tuple(out)


def bars(product: str, count: int, minutes: bool):
    """The last `count` (at most MAX_BARS + WARMUP) plausible bars of
    `product`, oldest first, as tuples (date text, open, high, low, close,
    volume); the same for the same product and day."""
    return list(_history(product, minutes, datetime.date.today())[-count:])


def kbar_reply(product: str, count: int, minutes: bool) -> str:
    return "\n".join(f"{d},{o},{h},{l},{c},{v}"
                     for d, o, h, l, c, v in bars(product, count, minutes))


# -- indicators ------------------------------------------------------------

def _sma(xs, p):
    return [sum(xs[max(0, i - p + 1):i + 1]) / len(xs[max(0, i - p + 1):i + 1])
            for i in range(len(xs))]


def _wma(xs, p):
    out = []
    for i in range(len(xs)):
        window = xs[max(0, i - p + 1):i + 1]
        weights = range(1, len(window) + 1)
        out.append(sum(w * x for w, x in zip(weights, window)) / sum(weights))
    return out


def _ema(xs, p):
    k, out = 2 / (p + 1), []
    for x in xs:
        out.append(x if not out else out[-1] + k * (x - out[-1]))
    return out


def _rsi(xs, p):
    out, gain, loss = [50.0], 0.0, 0.0
    for prev, x in zip(xs, xs[1:]):
        gain = (gain * (p - 1) + max(0.0, x - prev)) / p
        loss = (loss * (p - 1) + max(0.0, prev - x)) / p
        out.append(100.0 if loss == 0 else 100 - 100 / (1 + gain / loss))
    return out


def _kd(rows, p):
    k = d = 50.0
    ks, ds = [], []
    for i in range(len(rows)):
        window = rows[max(0, i - p + 1):i + 1]
        hi, lo = max(r[2] for r in window), min(r[3] for r in window)
        rsv = 50.0 if hi == lo else (rows[i][4] - lo) / (hi - lo) * 100
        k = k * 2 / 3 + rsv / 3
        d = d * 2 / 3 + k / 3
        ks.append(k)
        ds.append(d)
    return ks, ds


def indicator_reply(spar: str, product: str, count: int, minutes: bool) -> str:
    name, *raw = spar.split(",")
    params = []
    for text in raw:
        try:
            params.append(max(1, int(text)))
        except ValueError:
            params.append(None)

    def par(i, default):
        return params[i] if i < len(params) and params[i] else default

    rows = bars(product, count + WARMUP, minutes)
    closes = [float(r[4]) for r in rows]

    def tail(xs):
        return xs[-count:]

    name = name.upper()
    if name in ("SMA", "WMA", "EMA", "RSI"):
        fn = {"SMA": _sma, "WMA": _wma, "EMA": _ema, "RSI": _rsi}[name]
        return _series(tail(fn(closes, par(0, 14 if name == "RSI" else 5))))
    if name == "KD":
        ks, ds = _kd(rows, par(0, 9))
        return f"[{_series(tail(ks))}],[{_series(tail(ds))}]"
    if name == "MACD":
        fast, slow = _ema(closes, par(0, 12)), _ema(closes, par(1, 26))
        dif = [f - s for f, s in zip(fast, slow)]
        macd = _ema(dif, par(2, 9))
        osc = [a - b for a, b in zip(dif, macd)]
        return "\n".join(f"[{_series(tail(s))}]" for s in (dif, macd, osc))
    if name == "BBANDS":
        p, width = par(0, 20), par(1, 2)
        mid = _sma(closes, p)
        dev = []
        for i, m in enumerate(mid):
            window = closes[max(0, i - p + 1):i + 1]
            dev.append((sum((x - m) ** 2 for x in window) / len(window)) ** 0.5)
        upper = [m + width * s for m, s in zip(mid, dev)]
        lower = [m - width * s for m, s in zip(mid, dev)]
        return "\n".join(f"[{_series(tail(s))}]" for s in (upper, mid, lower))
    return ""


# -- market information ------------------------------------------------------

def _trading_days(arg: str, count: int) -> list[str]:
    """`count` weekdays up to the date `arg` ("YYYY/MM/DD", today when not a
    date), oldest first."""
    try:
        day = datetime.datetime.strptime(arg, "%Y/%m/%d").date()
    except ValueError:
        day = datetime.date.today()
    days = []
    while len(days) < count:
        if day.weekday() < 5:
            days.append(day.strftime("%Y/%m/%d"))
        day -= datetime.timedelta(days=1)
    return days[::-1]


def _institutional(rng, date, _arg2, _arg3):
    """Buy, sell and net of the three institutional investors on a day
    (arg1 "YYYY/MM/DD"), in thousands."""
    [day] = _trading_days(date, 1)
    rows = []
    for name in ("外資及陸資", "投信", "自營商"):
        buy, sell = rng.randint(10_000, 900_000), rng.randint(10_000, 900_000)
        rows.append(f"{day},{name},{buy},{sell},{buy - sell}")
    return "date,investor,buy,sell,net", rows


def _margin(rng, stock, days, date):
    """Margin purchase and short sale balances of a stock (arg1) for the
    `days` (arg2, default 5) trading days up to a date (arg3)."""
    try:
        count = max(1, min(60, int(days)))
    except ValueError:
        count = 5
    margin, short = rng.randint(1_000, 50_000), rng.randint(100, 8_000)
    rows = []
    for day in _trading_days(date, count):
        margin = max(0, margin + rng.randint(-800, 800))
        short = max(0, short + rng.randint(-300, 300))
        rows.append(f"{day},{stock},{margin},{short}")
    return "date,stock,margin_balance,short_balance", rows


def _open_interest(rng, product, date, _arg3):
    """Long and short open interest of a futures product (arg1, default TXF)
    by trader type on a day (arg2)."""
    [day] = _trading_days(date, 1)
    rows = []
    for name in ("自營商", "投信", "外資"):
        long_, short = rng.randint(1_000, 80_000), rng.randint(1_000, 80_000)
        rows.append(f"{day},{product or 'TXF'},{name},{long_},{short},{long_ - short}")
    return "date,product,trader,long_oi,short_oi,net_oi", rows


MARKET_TABLES = {
    "institutional": _institutional,
    "margin": _margin,
    "open_interest": _open_interest,
}


def market_info_reply(table: str, arg1: str, arg2: str, arg3: str) -> str:
    """The reply to a market-information request: the same for the same
    table and arguments on the same day."""
    make = MARKET_TABLES.get(table)
    if make is None:
        return ""
    rng = random.Random(f"{table}/{arg1}/{arg2}/{arg3}/{datetime.date.today()}")
    header, rows = make(rng, arg1, arg2, arg3)
    return "\n".join([header, *rows])


# -- minute data -------------------------------------------------------------

SESSION_OPEN = datetime.time(8, 45)
SESSION_MINUTES = 300  # 08:46 to 13:45, each bar stamped with its last minute


@functools.lru_cache(maxsize=256)
def minute_bars(product: str, day: datetime.date):
    """The day session of `product` on `day`, one bar a minute, as tuples
    (time, open, high, low, close, volume, amount); the same every time."""
    base = random.Random(product).uniform(50, 18000)
    rng = random.Random(f"{product}/{day.isoformat()}")
    price = base * (1 + rng.gauss(0, 0.02))
    start = datetime.datetime.combine(day, SESSION_OPEN)
    out = []
    for i in range(1, SESSION_MINUTES + 1):
        open_ = price
        close = max(1.0, open_ * (1 + rng.gauss(0, 0.0008)))
        high = max(open_, close) * (1 + abs(rng.gauss(0, 0.0003)))
        low = min(open_, close) * (1 - abs(rng.gauss(0, 0.0003)))
        volume = rng.randint(1, 400)
        o, h, l, c = (round(x, 2) for x in (open_, high, low, close))
        out.append((start + datetime.timedelta(minutes=i), o, h, l, c, volume,
                    round(c * volume, 2)))
        price = close
    return tuple(out)


def trading_days(after: str, today: datetime.date | None = None) -> list:
    """The weekdays up to today that come after the date text `after`
    ("YYYYMMDD"); for "0" (or text that is no date) the last MINUTE_DAYS."""
    today = today or datetime.date.today()
    days, day = [], today
    while len(days) < MINUTE_DAYS + 366:
        if day.weekday() < 5:
            days.append(day)
        day -= datetime.timedelta(days=1)
    days.reverse()
    try:
        last = datetime.datetime.strptime(after, "%Y%m%d").date()
    except ValueError:
        return days[-MINUTE_DAYS:]
    return [d for d in days if d > last]


def minute_file(product: str, day: datetime.date) -> bytes:
    return "".join(f"{t:%Y/%m/%d %H:%M},{o},{h},{l},{c},{v},{a}\n"
                   for t, o, h, l, c, v, a in minute_bars(product, day)).encode()


def tar_bytes(members, compression: str = "") -> bytes:
    """A tar archive of `members`: (name, bytes) for a file, (name, None)
    for a directory. The same members always give the same bytes (gzip
    stamps no time)."""
    if compression == "gz":
        return gzip.compress(tar_bytes(members), mtime=0)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:" + compression) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.size, info.mode = len(data), 0o644
                tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def minute_archive(kind: str, last_date: str, today: datetime.date | None = None):
    """The kind archive of the days after `last_date`, or None when none is newer."""
    days = trading_days(last_date, today)
    if not days:
        return None
    folder = "Minutes/" + kind[:1].upper() + kind[1:]
    members = [("Minutes", None), (folder, None)]
    for day in days:
        stamp = f"{day:%Y%m%d}"
        inner = tar_bytes([(f"{stamp}_{product}.csv", minute_file(product, day))
                           for product in MINUTE_PRODUCTS])
        members.append((f"{folder}/{stamp}.tar", inner))
    return tar_bytes(members, "gz")


def _day(text: str):
    for form in ("%Y%m%d", "%Y-%m-%d", "%Y/%m/%d"):
        try:
            return datetime.datetime.strptime(text, form).date()
        except ValueError:
            pass
    return None


def combine(rows, cycle: int):
    """Minute rows (time, open, high, low, close, volume, amount) of one day
    joined `cycle` at a time; each bar stamped with its last minute."""
    out = []
    for i in range(0, len(rows), cycle):
        group = rows[i:i + cycle]
        out.append((group[-1][0], group[0][1], max(r[2] for r in group),
                    min(r[3] for r in group), group[-1][4], sum(r[5] for r in group),
                    round(sum(r[6] for r in group), 2)))
    return out


def ready_bars_reply(sdate: str, edate: str, product: str, cycle: str,
                     today: datetime.date | None = None) -> str:
    first, last = _day(sdate), _day(edate)
    try:
        minutes = max(1, int(cycle))
    except ValueError:
        minutes = 1
    if first is None or last is None or not product:
        return "-1"
    lines = []
    for day in trading_days((first - datetime.timedelta(days=1)).strftime("%Y%m%d"), today):
        if day <= last:
            for t, o, h, l, c, v, a in combine(minute_bars(product, day), minutes):
                lines.append(f"{t:%Y-%m-%d %H:%M:%S} {product} {o} {h} {l} {c} {v} {a}")
    return "\n".join(lines) if lines else "-1"


# -- the service -------------------------------------------------------------

class VendorWebPeer(FormHttpPeer):
    """The vendor web service with one account by default.  ca_file, when
    given, is the CA that signed certfile, named by describe()."""

    def __init__(self, port: int = PORT, certfile: str | None = None,
                 keyfile: str | None = None, accounts: dict[str, str] | None = None,
                 ca_file: str | None = None):
        super().__init__(port, certfile, keyfile)
        self.accounts = dict(accounts if accounts is not None
                             else {ACCOUNT_EMAIL: ACCOUNT_PASSWORD})
        self.ca_file = ca_file

    def describe(self) -> str:
        where = super().describe()
        return f"{where} (test CA: {self.ca_file})" if self.ca_file else where

    def handle(self, request) -> Reply:
        fields = dict(request.fields) if request.method == "POST" else {}
        path = request.path
        if path == LOGIN_PATH:
            return Reply(self.login_code(fields.get("email", ""),
                                         fields.get("passwd", "")).encode())
        if path == MARKET_INFO_PATH:
            return Reply(market_info_reply(*(fields.get(name, "") for name in
                                             ("table", "arg1", "arg2", "arg3"))).encode())
        count = _count(fields.get("numbers", ""))
        product = fields.get("product", "")
        if path in KBAR_PATHS:
            return Reply(kbar_reply(product, count, KBAR_PATHS[path]).encode())
        if path in INDICATOR_PATHS:
            return Reply(indicator_reply(fields.get("spar", ""), product, count,
                                         INDICATOR_PATHS[path]).encode())
        if path in self.MINUTE_DATA_HANDLERS:
            return getattr(self, self.MINUTE_DATA_HANDLERS[path])(fields)
        return super().handle(request)

    MINUTE_DATA_HANDLERS = {DATA_PATH: "minute_data", READY_BARS_PATH: "ready_bars"}

    def minute_data(self, fields) -> Reply:
        if self.login_code(fields.get("email", ""), fields.get("passwd", "")) != "1":
            return Reply(b"-1")
        archive = minute_archive(fields.get("kind", ""), fields.get("last_date", "0"))
        return Reply(b"2" if archive is None else archive)

    def ready_bars(self, fields) -> Reply:
        return Reply(ready_bars_reply(fields.get("sdate", ""), fields.get("edate", ""),
                                      fields.get("product", ""),
                                      fields.get("cycle", "1")).encode())

    def login_code(self, email: str, passwd: str) -> str:
        if email not in self.accounts:
            return "3"
        return "1" if passwd == digest(self.accounts[email]) else "2"


def tls_files() -> tuple[str, str, str]:
    """CA, certificate and key from VENDOR_WEB_TLS_DIR, made when missing."""
    directory = os.environ.get("VENDOR_WEB_TLS_DIR") or tempfile.mkdtemp(
        prefix="vendor-web-tls-")
    files = server_files(directory)
    if not all(os.path.exists(f) for f in files):
        files = make_server_files(directory)
    return files


def _tls_peer() -> VendorWebPeer:
    ca, cert, key = tls_files()
    return VendorWebPeer(certfile=cert, keyfile=key, ca_file=ca)


def main() -> int:
    return serve_until_stopped("vendor web", [_tls_peer])


if __name__ == "__main__":
    sys.exit(main())
