"""A script may end while daemon threads wait inside module calls: the
process then exits quietly (status 0), as with the stdlib's own calls in the
same places. Each child starts daemon threads that block in one kind of wait,
keeps a large object graph alive so that the interpreter's exit takes a
moment (a thread then asks for the interpreter lock while it ends), and ends
its main thread."""
import pytest

# Each kind: set-up code in the child, then the call the daemon threads make.
WAITS = {
    # A datagram receive with no reply.
    "udp receive": ("""
import socket, TavCommand
silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
silent.bind(("127.0.0.1", 5656))
command = object.__new__(TavCommand.TavCommand)
""", "command._TavCommand__SendMsg('x', 0)"),
    # A ZeroMQ receive with no publisher, and its watcher's sleep.
    "zeromq receive": ("""
from TavQuote import TavQuote
def rows():
    q = TavQuote.__new__(TavQuote)
    q.port, q.table, q.prod_list, q.is_quote = 17788, "t", ["A"], True
    return q.ReceiveMQ()
""", "next(rows())"),
    # The busy wait on a database file another connection holds locked.
    "sqlite busy wait": ("""
import os, sqlite3, tempfile, backlane_db
path = os.path.join(tempfile.mkdtemp(), "trades.db")
backlane_db.create_db(path)
backlane_db.set_db_path(path)
holder = sqlite3.connect(path, isolation_level=None)
holder.execute("BEGIN IMMEDIATE")
""", "backlane_db.insert_to_client_db('TXF', '20240102', '090000', '17000', 'B', '1', "
     "'20240102', '131500', '17100', '34', '50', 'p1', 'acct')"),
    # An HTTP transfer to a server that never answers.
    "http transfer": ("""
import os, socket, Backlane
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(64)
os.environ["BACKLANE_TICK_HOST"] = "127.0.0.1:%d" % silent.getsockname()[1]
""", "Backlane.gettick('20240102', 'match', 'TXF')"),
    # The process listing, whose command ends only when this process has
    # ended (it reads a pipe that this process holds open).
    "process listing": ("""
import os, tempfile, TavCommand
folder = tempfile.mkdtemp()
os.environ["HOLD"] = os.path.join(folder, "hold")
os.mkfifo(os.environ["HOLD"])
hold = os.open(os.environ["HOLD"], os.O_RDWR)
with open(os.path.join(folder, "tasklist"), "w") as script:
    script.write('#!/bin/sh\\nexec cat "$HOLD"\\n')
os.chmod(os.path.join(folder, "tasklist"), 0o755)
os.environ["PATH"] = folder + os.pathsep + os.environ["PATH"]
""", "TavCommand.TavCommand()"),
}

CHILD = """
import random, threading, time
{setup}
def wait():
    {call}
graph = [{{"n": [i, str(i), (i, float(i))]}} for i in range(250_000)]
for _ in range(6):
    threading.Thread(target=wait, daemon=True).start()
time.sleep(0.3 + random.random() * 0.2)
print("leaving", flush=True)
"""


@pytest.mark.timeout(180)
@pytest.mark.parametrize("kind", WAITS)
def test_the_process_exits_quietly_while_daemon_threads_wait(kind, python_child):
    setup, call = WAITS[kind]
    for _ in range(3):
        assert python_child(CHILD.format(setup=setup, call=call), timeout=30) == "leaving\n"
