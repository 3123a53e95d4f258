"""insert_to_client_db against Python's sqlite3 doing the same per row:
open the file, insert one trade, commit, close.

    python bench/client_db_insert.py [ROWS] [DIRECTORY]

Both write to their own file in one directory (a temporary one by default),
so both pay the same file system's syncs; the rounds alternate between the
two. Prints the time per row of each and the ratio module / baseline.
"""
import os
import shutil
import sqlite3
import sys
import tempfile
import time

import _support
import backlane_db

TRADE = ("TXF", "20240102", "090000", "17000", "B", "1", "20240102", "131500",
         "17100", "34", "50", "p1", "acct")
INSERT = ("INSERT INTO Ruzaru VALUES "
          "(NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)")


def module_rows(path, n):
    backlane_db.set_db_path(path)
    start = time.perf_counter()
    for _ in range(n):
        backlane_db.insert_to_client_db(*TRADE)
    return time.perf_counter() - start


def baseline_rows(path, n):
    start = time.perf_counter()
    for _ in range(n):
        con = sqlite3.connect(path)
        con.execute(INSERT, TRADE)
        con.commit()
        con.close()
    return time.perf_counter() - start


def main(argv):
    rows = int(argv[0]) if argv else 2000
    directory = tempfile.mkdtemp(prefix="client_db_insert.",
                                 dir=argv[1] if len(argv) > 1 else None)
    try:
        ours, theirs = os.path.join(directory, "module.db"), os.path.join(directory, "baseline.db")
        backlane_db.create_db(ours)
        backlane_db.create_db(theirs)  # the same table for both
        module_rows(ours, 20)  # warm-up
        baseline_rows(theirs, 20)
        rounds = 10
        t_module = t_baseline = 0.0
        for _ in range(rounds):
            t_module += module_rows(ours, rows // rounds)
            t_baseline += baseline_rows(theirs, rows // rounds)
        n = rounds * (rows // rounds)
        print(f"rows per side: {n} in {directory}")
        print(f"insert_to_client_db: {t_module / n * 1e6:9.1f} us/row")
        print(f"sqlite3 baseline:    {t_baseline / n * 1e6:9.1f} us/row")
        print(f"ratio module/baseline: {t_module / t_baseline:.3f}")
        _support.report("insert_to_client_db, sqlite3 time / module time", t_baseline / t_module, "")
    finally:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main(sys.argv[1:])
