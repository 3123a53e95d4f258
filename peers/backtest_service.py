"""Stand-in for the vendor's back-test service: service login, trade upload,
the four back-test strategies and tick text, as form POSTs over plain HTTP on
the loopback address. It is also the tick file server.

Run it with `python3 -m peers.backtest_service`: it serves
http://127.0.0.1:8880 until SIGTERM or SIGINT.

    /backLane/login.php      account, pwd (SHA-512 of the password, 128
                             lower-case hex) -> "1" for an account and its
                             password, "-1" for a wrong password, "-2" for
                             an unknown account
    /backLane/Insert_db.php  item odate otime oprice bors number cdate ctime
                             cprice tax fee pid id -> stores the row, "1"
    /backLane/gettick.php    [kind] date table product -> tick lines
                             "date,time,product,price,volume", each ended
                             by a line feed (the tick file server's request
                             has no kind)
    /backLane/TradA001StLocal.php  user product time_start time_end
                             judge_start judge_end loss
    /backLane/TradA002StLocal.php  ... judge_end trend loss
    /backLane/TradA003StLocal.php  ... judge_start ma loss
    /backLane/TradA003PStLocal.php ... rate_time1 rate_time2 rate_time3 ma loss
                             -> the back-test's trades, one single-row
                             "INSERT INTO Ruzaru VALUES (...);" a line
    the same paths without "Local" -> the trades stay here (peer.runs), "1"

Any other path answers 404.  A test can queue exact replies per path
(peer.answer) and reads every request from peer.received.
"""
import collections
import hashlib
import http.server
import signal
import sys
import threading
import urllib.parse
from dataclasses import dataclass, field

HOST = "127.0.0.1"
PORT = 8880
LOGIN_PATH = "/backLane/login.php"
UPLOAD_PATH = "/backLane/Insert_db.php"
TICK_PATH = "/backLane/gettick.php"
DEFAULT_ACCOUNTS = {"demo": "demo-password"}
UPLOAD_FIELDS = ["item", "odate", "otime", "oprice", "bors", "number", "cdate",
                 "ctime", "cprice", "tax", "fee", "pid", "id"]
ACCEPTED, WRONG_PASSWORD, UNKNOWN_ACCOUNT = "1", "-1", "-2"
UPLOAD_OK = "1"
RUN_OK = "1"

# The strategies and the path stem of their two modes: stem + "Local.php"
# answers the trades, stem + ".php" keeps them.
STRATEGIES = {"strategy1": "/backLane/TradA001St", "strategy2": "/backLane/TradA002St",
              "strategy3_1": "/backLane/TradA003St", "strategy3_2": "/backLane/TradA003PSt"}
# path -> (strategy, local mode)
STRATEGY_PATHS = {stem + suffix: (name, suffix == "Local.php")
                  for name, stem in STRATEGIES.items()
                  for suffix in ("Local.php", ".php")}


def digest(password: str) -> str:
    return hashlib.sha512(password.encode()).hexdigest()


@dataclass
class Request:
    path: str
    body: bytes
    headers: dict = field(default_factory=dict)

    @property
    def fields(self) -> list[tuple[str, str]]:
        """The form fields in the order they were sent."""
        return urllib.parse.parse_qsl(self.body.decode("ascii"),
                                      keep_blank_values=True,
                                      strict_parsing=bool(self.body))


def tick_lines(kind: str, date: str, table: str, product: str) -> list[str]:
    """A few plausible ticks, the same for the same request."""
    seed = sum((kind + table + product).encode()) % 50
    return [f"{date},{90000 + 100 * i:06d},{product},{17000 + seed + i},{1 + i % 3}"
            for i in range(5)]


def backtest_trades(strategy: str, form: dict) -> list[list]:
    """A few plausible trades of a back-test, the same for the same request:
    the fifteen columns of Ruzaru, None where the server leaves one empty."""
    def plain(text):  # the server's texts never hold a single quote
        return str(text).replace("'", "")[:20]
    product = plain(form.get("product", ""))
    day = plain(form.get("time_start", "")) or "20240102"
    seed = sum((strategy + product).encode()) % 40
    trades = []
    for i in range(3):
        oprice = 17000 + 10 * seed + 15 * i
        bors = "B" if (seed + i) % 2 == 0 else "S"
        move = (20 + 7 * i) * (1 if i != 1 else -1)
        cprice = oprice + (move if bors == "B" else -move)
        trades.append([None, product, day, f"{90000 + 10000 * i:06d}", oprice, bors, 1,
                       day, f"{93000 + 10000 * i:06d}", cprice, None,
                       round(cprice * 0.00002 * 200), 50, strategy,
                       plain(form.get("user", ""))])
    return trades


def insert_line(row: list) -> str:
    """One trade as the server writes it: NULL for the serial number, empty
    fields as ''."""
    def literal(value):
        if value is None:
            return "''"
        return str(value) if isinstance(value, int) else f"'{value}'"
    values = ["NULL"] + [literal(v) for v in row[1:]]
    return f"INSERT INTO Ruzaru VALUES ({','.join(values)});"


class BacktestServicePeer:
    """Serves the three paths on HOST:port from a daemon thread.  Port 0
    binds a free port; peer.port then holds it and peer.host is the text a
    script passes as the service host."""

    def __init__(self, port: int = PORT, accounts: dict | None = None):
        self.port = port
        self.accounts = dict(DEFAULT_ACCOUNTS if accounts is None else accounts)
        self.received: list[Request] = []
        self.rows: list[dict] = []
        self.runs: list[tuple[str, dict, list]] = []  # server-mode back-tests
        self._answers: dict[str, collections.deque] = collections.defaultdict(
            collections.deque)
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    # -- lifecycle -----------------------------------------------------

    def start(self):
        if self._server is not None:
            return self
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                peer._serve(self)

            def do_GET(self):
                peer._serve(self)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer((HOST, self.port), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        args=(0.05,), name=f"backtest:{self.port}",
                                        daemon=True)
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

    @property
    def host(self) -> str:
        return f"{HOST}:{self.port}"

    def describe(self) -> str:
        return f"back-test service http://{self.host}"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- test controls -------------------------------------------------

    def answer(self, path: str, body, status: int = 200):
        """Queue the reply (bytes or str) to the next request for path."""
        data = body.encode() if isinstance(body, str) else bytes(body)
        with self._lock:
            self._answers[path].append((status, data))

    def requests(self, path: str | None = None) -> list[Request]:
        with self._lock:
            return [r for r in self.received if path is None or r.path == path]

    def clear(self):
        with self._lock:
            self.received.clear()
            self.rows.clear()
            self.runs.clear()
            self._answers.clear()

    # -- serving -------------------------------------------------------

    def handle(self, request: Request) -> tuple[int, bytes]:
        """The default reply to a request."""
        form = dict(request.fields)
        if request.path in STRATEGY_PATHS:
            strategy, local = STRATEGY_PATHS[request.path]
            trades = backtest_trades(strategy, form)
            if local:
                return 200, "".join(insert_line(t) + "\n" for t in trades).encode()
            with self._lock:
                self.runs.append((strategy, form, trades))
            return 200, RUN_OK.encode()
        if request.path not in (LOGIN_PATH, UPLOAD_PATH, TICK_PATH):
            return 404, b"not found"
        if request.path == LOGIN_PATH:
            account = form.get("account", "")
            if account not in self.accounts:
                return 200, UNKNOWN_ACCOUNT.encode()
            if form.get("pwd") != digest(self.accounts[account]):
                return 200, WRONG_PASSWORD.encode()
            return 200, ACCEPTED.encode()
        if request.path == UPLOAD_PATH:
            with self._lock:
                self.rows.append({name: form.get(name) for name in UPLOAD_FIELDS})
            return 200, UPLOAD_OK.encode()
        lines = tick_lines(form.get("kind", ""), form.get("date", ""),
                           form.get("table", ""), form.get("product", ""))
        return 200, "".join(line + "\n" for line in lines).encode()

    def _serve(self, handler):
        path = urllib.parse.urlsplit(handler.path).path
        length = int(handler.headers.get("Content-Length") or 0)
        request = Request(path, handler.rfile.read(length), dict(handler.headers))
        with self._lock:
            self.received.append(request)
            queued = self._answers[path]
            answer = queued.popleft() if queued else None
        if answer is None:
            try:
                answer = self.handle(request)
            except Exception as exc:  # keep serving; the test sees the 500
                print(f"backtest service: {exc!r} on {request}", file=sys.stderr)
                answer = (500, b"")
        status, body = answer
        handler.send_response(status)
        handler.send_header("Content-Type", "text/html; charset=UTF-8")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)


def main() -> int:
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    try:
        peer = BacktestServicePeer().start()
    except OSError as exc:
        print(f"back-test service stand-in cannot start: {exc}", file=sys.stderr)
        return 1
    try:
        # One line once it serves: `python3 -m peers` waits for it.
        print(f"back-test service stand-in listening: {peer.describe()}", flush=True)
        while not stop.wait(0.5):
            pass
    finally:
        peer.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
