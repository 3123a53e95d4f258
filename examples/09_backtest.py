"""Run a back-test on the back-test server: once in the local mode, which
prints the trades the server sends back and stores them in a local SQLite
table, once in the server mode, which keeps them on the server. Then fetch a
day's tick text from the tick file server.

The servers are settings: BACKLANE_SERVER_HOST and BACKLANE_TICK_HOST
(both default to the stand-in, python3 -m peers.backtest_service)."""
import os
import sqlite3
import tempfile

import Backlane

with tempfile.TemporaryDirectory() as workdir:
    path = os.path.join(workdir, "backtest.db")
    local = Backlane.Backlane()  # the local mode
    local.create_db(path)
    local.set_db_path(path)

    # Arguments: the user, the product, the period (time_start, time_end:
    # YYYYMMDD), then the strategy's own parameters in the server's
    # vocabulary (here times of day HHMM, a moving-average length, a trend
    # word and a loss limit; the stand-in reads none of them). In the local
    # mode each trade comes back as one line "INSERT INTO Ruzaru VALUES
    # (NULL, item, odate, otime, oprice, B|S, number, cdate, ctime, cprice,
    # comment, tax, fee, strategy, user);", printed and stored.
    print("strategy1, local mode; the server's trades:")
    local.strategy1("demo", "TXF", "20240102", "20240131", "0900", "1030", "30")
    local.strategy3_1(user="demo", product="MXF", time_start="20240102",
                      time_end="20240131", judge_start="0900", ma="20", loss="40")

    con = sqlite3.connect(path)
    try:
        # Serial number, strategy, item, side and quantity, opening and
        # closing prices, and the points the trade made.
        print("stored trades:")
        for serial, item, bors, number, oprice, cprice, pid in con.execute(
                "SELECT SerialNumber, ITEM, BorS, Number, OPrice, CPrice, PID FROM Ruzaru"):
            sign = 1 if bors == "B" else -1
            print(f"  #{serial} {pid} {item} {bors}{number} {oprice}->{cprice}: "
                  f"{sign * (cprice - oprice) * number:+d} points")
    finally:
        con.close()

# The server mode: the trades stay on the server; nothing is printed or stored.
Backlane.Backlane(False).strategy2("demo", "TXF", "20240102", "20240131",
                                   "0900", "1030", "up", "30")
print("strategy2, server mode: done")

# gettick(date, table, product) answers the tick text whole, a line a tick:
# DATE,TIME,PRODUCT,PRICE,VOLUME.
ticks = Backlane.gettick("20240102", "TXF", "TXF")
print("ticks of 20240102:", len(ticks.splitlines()), "lines, first:", ticks.splitlines()[0])
