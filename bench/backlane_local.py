"""Backlane in the local mode against a pure-Python client of the same
behaviour (urllib, sqlite3, print), on the same reply of LINES trade-row
inserts from the back-test service stand-in.

    .venv/bin/python bench/backlane_local.py [LINES] [ROUNDS]

Both sides print every line to the same kind of redirected stdout (a file on
/dev/null) and store every row in a table of their own in /dev/shm, one
open, insert, commit and close a row. The rounds alternate between the two,
each on a fresh table; the ratio is of the medians. A first round checks
that both print the same text and store the same rows.
"""
import io
import os
import re
import shutil
import sqlite3
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import _support

_support.in_private_namespaces()

from peers.backtest_service import BacktestServicePeer, insert_line  # noqa: E402

LINES = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
PATH = "/backLane/TradA001StLocal.php"
ARGS = ("demo", "TXF", "20240102", "20240105", "0900", "1030", "30")
FIELDS = ("user", "product", "time_start", "time_end", "judge_start", "judge_end", "loss")


def reply_text(lines):
    """Mostly the server's own form, with some column lists, lower-case
    keywords, blank lines and line ends of CR LF among them."""
    out = []
    for i in range(lines):
        oprice = 17000 + i % 500
        if i % 10 == 3:
            out.append(f"insert into ruzaru (ITEM, OPrice, BorS, CPrice, PID) "
                       f"values ('MXF', {oprice}, 'S', -{oprice}.5, 'p{i}')\r")
        elif i % 50 == 7:
            out.append("   ")
        else:
            out.append(insert_line([None, "TXF", "20240102", f"{90000 + i % 60000:06d}", oprice,
                                    "B" if i % 2 else "S", 1 + i % 3, "20240102", "133000",
                                    oprice + 25, None, 34, 50, "", "demo"]))
    return "".join(line + "\n" for line in out)


# -- the pure-Python client ------------------------------------------------------

COLUMNS = ["SerialNumber", "ITEM", "ODate", "OTime", "OPrice", "BorS", "Number", "CDate",
           "CTime", "CPrice", "Comment", "Tax", "Fee", "PID", "ID"]
BY_NAME = {name.lower(): name for name in COLUMNS}
HEAD = re.compile(r"INSERT\s+INTO\s+Ruzaru(?![A-Za-z0-9_])", re.I)
OPEN = re.compile(r"\s*\(")
NAME = re.compile(r"\s*([A-Za-z_][A-Za-z0-9_]*)\s*([,)])")
VALUES = re.compile(r"\s*VALUES\s*\(", re.I)
VALUE = re.compile(r"\s*(?:'([^']*)'|([+-]?[0-9]+(?:\.[0-9]+)?)|(NULL)(?![A-Za-z0-9_]))\s*([,)])",
                   re.I)


def read_row(line):
    """(columns, values) of a trade-row insert, or None."""
    text = line.strip()
    if text.endswith(";"):
        text = text[:-1].rstrip()
    m = HEAD.match(text)
    if not m:
        return None
    pos = m.end()
    columns = list(COLUMNS)
    m = OPEN.match(text, pos)
    if m:
        pos = m.end()
        columns = []
        while True:
            m = NAME.match(text, pos)
            if not m or m.group(1).lower() not in BY_NAME:
                return None
            name = BY_NAME[m.group(1).lower()]
            if name in columns:
                return None
            columns.append(name)
            pos = m.end()
            if m.group(2) == ")":
                break
    m = VALUES.match(text, pos)
    if not m:
        return None
    pos = m.end()
    values = []
    while True:
        m = VALUE.match(text, pos)
        if not m:
            return None
        quoted, number = m.group(1), m.group(2)
        values.append(quoted or None if quoted is not None else number)
        pos = m.end()
        if m.group(4) == ")":
            break
    if pos != len(text) or len(values) != len(columns):
        return None
    return columns, values


def python_local(db_path):
    body = urllib.parse.urlencode(list(zip(FIELDS, ARGS))).encode()
    with urllib.request.urlopen(f"http://127.0.0.1:8880{PATH}", body) as response:
        text = response.read().decode("utf-8")
    for line in text.strip().split("\n"):
        print(line)
        if not line or line.isspace():
            continue
        row = read_row(line)
        if row is None:
            raise ValueError(f"not a trade-row insert into Ruzaru: {line}")
        columns, values = row
        sql = f"INSERT INTO Ruzaru ({', '.join(columns)}) VALUES ({', '.join('?' * len(values))})"
        con = sqlite3.connect(db_path)
        try:
            con.execute(sql, values)
            con.commit()
        finally:
            con.close()


def module_local(db_path):
    import Backlane
    Backlane.set_db_path(db_path)
    Backlane.Backlane().strategy1(*ARGS)


# -- running -----------------------------------------------------------------------

def timed(fn, folder, name, out):
    path = os.path.join(folder, name)
    for suffix in ("", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    import Backlane
    Backlane.create_db(path)
    saved = sys.stdout
    sys.stdout = out
    try:
        start = time.perf_counter()
        fn(path)
        return time.perf_counter() - start, path
    finally:
        sys.stdout = saved


def table(path):
    con = sqlite3.connect(path)
    try:
        return con.execute("SELECT * FROM Ruzaru ORDER BY SerialNumber").fetchall()
    finally:
        con.close()


def main():
    folder = tempfile.mkdtemp(prefix="backlane_local.", dir="/dev/shm")
    peer = BacktestServicePeer(8880).start()
    peer.reply(PATH, reply_text(LINES).encode())
    try:
        printed = {}
        for name, fn in (("module", module_local), ("python", python_local)):
            out = io.StringIO()
            _, path = timed(fn, folder, name + ".db", out)
            printed[name] = (out.getvalue(), table(path))
        assert printed["module"] == printed["python"], "the two sides differ"
        rows = len(printed["module"][1])
        times = {"module": [], "python": []}
        with open(os.devnull, "w") as devnull:
            for _ in range(ROUNDS):
                for name, fn in (("module", module_local), ("python", python_local)):
                    times[name].append(timed(fn, folder, name + ".db", devnull)[0])
                    peer.clear()
                    peer.reply(PATH, reply_text(LINES).encode())
    finally:
        peer.stop()
        shutil.rmtree(folder)
    print(f"{LINES} reply lines, {rows} rows stored, {ROUNDS} rounds, database in /dev/shm")
    _support.report_rounds("Backlane local mode, python time / module time", times, "\u2265 2",
                           unit=1e6 / LINES, unit_name="us a line")


if __name__ == "__main__":
    main()
