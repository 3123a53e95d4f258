"""FetchMarketInfo.FetchMarketInfo against a pure-Python implementation of
the same call, each a whole call (status query, HTTPS form POST to the
stand-in, the reply's rows of fields) on the same reply.

    .venv/bin/python bench/market_info.py [ROWS] [ROUNDS]

Prints the time of each side and the ratio of the medians (target: at
least 2 for 50k rows), for whole calls and for the part of the call that
depends on the reply (each side's time less its time with a header-only
reply: the stand-in's fixed cost per request is the larger part of a call
and the same for both sides). As root it runs itself in private network and
process namespaces (the stand-in's ports are fixed)."""
import sys

import _support
import _vendor

PATH = "/assets/api/tolvi/marketinfo/fetchmarketinfo.php"
ARGS = ("margin", "2330", "60", "2024/01/05")
SMALL = ("margin", "small")  # the stand-in's header-only reply


def reply(rows):
    """A header line and `rows` rows of a margin table."""
    out = ["date,stock,margin_balance,short_balance"]
    for i in range(rows):
        out.append(f"2024/{1 + i % 12:02d}/{1 + i % 28:02d},2330,{1000 + (i * 7919) % 50000},"
                   f"{100 + (i * 31) % 8000}")
    return "\n".join(out).encode()


def python_get_status():
    """This module's status check: a bare "1" from the application."""
    import socket

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", 5656))
        s.send("get_status".encode())
        return "1" if s.recv(4096).decode().strip() == "1" else "-1"


def python_fetch_market_info(table, arg1, arg2="", arg3=""):
    if python_get_status() != "1":
        return "0"
    reply = _vendor.post(PATH, {"table": table, "arg1": arg1, "arg2": arg2, "arg3": arg3})
    return [line.split(",") for line in reply.strip("\n").split("\n")]


def main(argv):
    import FetchMarketInfo

    rows = int(argv[0]) if argv else 50_000
    count = int(argv[1]) if len(argv) > 1 else 15
    # The application answers a bare "1", so neither side makes a web login.
    with _vendor.StandIn({PATH: reply(rows)}, small={PATH: reply(0)}, status="1"):
        assert FetchMarketInfo.FetchMarketInfo(*ARGS) == python_fetch_market_info(*ARGS)
        assert len(FetchMarketInfo.FetchMarketInfo(*SMALL)) == 1
        times = _vendor.rounds_with_small(
            lambda small: FetchMarketInfo.FetchMarketInfo(*(SMALL if small else ARGS)),
            lambda small: python_fetch_market_info(*(SMALL if small else ARGS)), count)
        _vendor.report_with_small(f"FetchMarketInfo, {rows} rows", "\u2265 2", times)


if __name__ == "__main__":
    _support.in_private_namespaces()
    main(sys.argv[1:])
