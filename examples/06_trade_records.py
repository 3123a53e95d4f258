"""Record closed trades in a local SQLite table, upload them to the back-test
service and read a day's ticks from it."""
import os
import sqlite3
import tempfile

import backlane_db

SERVICE = "127.0.0.1:8880"  # the back-test service (python3 -m peers.backtest_service)
ACCOUNT, PASSWORD = "demo", "demo-password"

TRADES = [
    # item, odate, otime, oprice (opened: YYYYMMDD, HHMMSS, price), bors ("B"
    # bought, "S" sold to open), number (quantity), cdate, ctime, cprice
    # (closed), tax, fee, pid (an id of the script's choosing: the strategy)
    ("TXF", "20240102", "090500", "17610", "B", "1", "20240102", "101500", "17655", "35", "50", "ma-cross"),
    ("TXF", "20240102", "110000", "17640", "S", "2", "20240102", "131000", "17580", "70", "100", "ma-cross"),
    ("MXF", "20240103", "093000", "17520", "B", "1", "20240103", "120000", "17498", "9", "20", "breakout"),
]

with tempfile.TemporaryDirectory() as workdir:
    path = os.path.join(workdir, "trades.db")
    backlane_db.create_db(path)
    backlane_db.set_db_path(path)

    # Before a login nothing goes to the service: the module prints "please
    # login first" and the upload answers "-3".
    print("upload before login:", backlane_db.insert_to_server_db(*TRADES[0]))

    # Prints "login success" or "fail to login" and returns nothing.
    backlane_db.login(ACCOUNT, PASSWORD, SERVICE)
    for trade in TRADES:
        backlane_db.insert_to_client_db(*trade, ACCOUNT)
        # The service's answer to the upload: "1" once stored.
        print("uploaded", trade[0], trade[11], "->", backlane_db.insert_to_server_db(*trade))

    con = sqlite3.connect(path)
    # Each stored trade: its serial number, item, side and quantity, and the
    # points it made.
    try:
        for serial, item, bors, number, oprice, cprice in con.execute(
                "SELECT SerialNumber, ITEM, BorS, Number, OPrice, CPrice FROM Ruzaru"):
            sign = 1 if bors == "B" else -1
            print(f"#{serial} {item} {bors}{number}: {sign * (cprice - oprice) * number:+d} points")
    finally:
        con.close()

# Tick lines of the day: DATE,TIME,PRODUCT,PRICE,VOLUME.
for line in backlane_db.gettick(SERVICE, "future", "20240102", "TXF", "TXF"):
    if line:
        print("tick:", line)
