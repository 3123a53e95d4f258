"""The first calls of a process may come from several threads at once, each
thread handing the interpreter lock to the others: what the modules make
once (interned names, their types, the generator driver, the datetime API and
NumPy of the ready-made bars) is made once, and no thread waits for ever on
another. Many child processes, each with its threads released together."""
import os
import subprocess
import sys

import pytest

from peers import SITE
from peers.vendor_web import READY_BARS_PATH

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LINE = "2024-01-05 09:01:00 TXF 17500 17510.5 17490 17505 120 2100600"
THREADS = 8
CHILDREN = 12

CHILD = """
import sys, threading
import TavGetKBar

THREADS = int(sys.argv[1])
from TavQuote import TavQuote

sys.setswitchinterval(1e-6)
start = threading.Barrier(THREADS)
seen = []

def first_calls():
    start.wait()
    q = TavQuote.__new__(TavQuote)
    rows = q.ReceiveMQ()
    bars = TavGetKBar._GetTAKBar("20240105", "20240105", "TXF", "future", "0", "1")
    assert list(rows) == []  # no port: its set-up fails
    seen.append((rows.gi_code, type(q.context), [type(bars["time"][0]).__name__, *bars]))

threads = [threading.Thread(target=first_calls) for _ in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
# How many threads ended, how many driver functions and context types they met.
print(len(seen), len({id(s[0]) for s in seen}), len({id(s[1]) for s in seen}))
print(*{" ".join(s[2]) for s in seen})
"""


@pytest.mark.timeout(120)
def test_first_calls_from_several_threads_at_once(tavrin, vendor_web):
    vendor_web.reply(READY_BARS_PATH, LINE)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, SITE]))
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(THREADS)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env)
                for _ in range(CHILDREN)]
    try:
        outs = [child.communicate(timeout=60) for child in children]
    finally:
        for child in children:
            child.kill()
            child.communicate()
    for child, (out, err) in zip(children, outs):
        assert child.returncode == 0, err
        assert out == (f"{THREADS} 1 1\n"
                       "datetime time product open high low close volume amount\n")
