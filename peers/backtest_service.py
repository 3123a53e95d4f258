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
(peer.answer) and reads every request from peer.received (peers/web.py).
"""
import hashlib
import sys

from peers.service import serve_until_stopped
from peers.web import HOST, FormHttpPeer, Reply, Request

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


class BacktestServicePeer(FormHttpPeer):
    """The back-test service over plain HTTP on HOST:port.  Port 0 binds a
    free port; peer.host is then the text a script passes as the service
    host.  peer.rows holds the uploaded trades, peer.runs the server-mode
    back-tests (strategy, form, trades)."""

    content_type = "text/html; charset=UTF-8"

    def __init__(self, port: int = PORT, accounts: dict | None = None):
        super().__init__(port)
        self.accounts = dict(DEFAULT_ACCOUNTS if accounts is None else accounts)
        self.rows: list[dict] = []
        self.runs: list[tuple[str, dict, list]] = []

    @property
    def host(self) -> str:
        return f"{HOST}:{self.port}"

    def describe(self) -> str:
        return f"back-test service {self.url('')}"

    def clear(self):
        super().clear()
        with self._lock:
            self.rows.clear()
            self.runs.clear()

    def handle(self, request: Request) -> Reply:
        form = dict(request.fields)
        if request.path in STRATEGY_PATHS:
            strategy, local = STRATEGY_PATHS[request.path]
            trades = backtest_trades(strategy, form)
            if local:
                return Reply("".join(insert_line(t) + "\n" for t in trades).encode())
            with self._lock:
                self.runs.append((strategy, form, trades))
            return Reply(RUN_OK.encode())
        if request.path == LOGIN_PATH:
            account = form.get("account", "")
            if account not in self.accounts:
                return Reply(UNKNOWN_ACCOUNT.encode())
            if form.get("pwd") != digest(self.accounts[account]):
                return Reply(WRONG_PASSWORD.encode())
            return Reply(ACCEPTED.encode())
        if request.path == UPLOAD_PATH:
            with self._lock:
                self.rows.append({name: form.get(name) for name in UPLOAD_FIELDS})
            return Reply(UPLOAD_OK.encode())
        if request.path == TICK_PATH:
            lines = tick_lines(form.get("kind", ""), form.get("date", ""),
                               form.get("table", ""), form.get("product", ""))
            return Reply("".join(line + "\n" for line in lines).encode())
        return super().handle(request)


def main() -> int:
    return serve_until_stopped("back-test service", [BacktestServicePeer])


if __name__ == "__main__":
    sys.exit(main())
