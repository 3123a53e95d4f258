"""Rows per second through TavQuote.Describe against a pure-Python baseline
of the same loop on pyzmq, measured in one run.

Backlog: the publisher (a process of its own) has queued BACKLOG messages
before the script reads them, so the rate is the reader's own. Live: a
steady publisher at LIVE_RATE messages a second for LIVE_SECONDS. Prints the
rows per second of both and the ratio module/baseline of each (target for
the backlog: at least 5).

Run with the project's interpreter: `.venv/bin/python bench/quote_rows.py`.
As root it runs itself in private network and process namespaces (the quote
and last-quote ports are fixed)."""
import os
import subprocess
import sys
import time

import _support

ROOT = _support.ROOT
BROKER, PORT, TABLE, PRODUCTS = "Capital", 17789, "match", "TXFF6,MXFF6"
PAYLOADS = [f"0915{i % 10000:04d}123456,{p},17{i % 1000:03d},{1 + i % 9},{i}"
            for i in range(1000) for p in ("TXFF6", "MXFF6")]
BACKLOG = 200_000
ROUNDS = 5
LIVE_RATE = 100_000
LIVE_SECONDS = 1.0


# -- the publisher process -----------------------------------------------------

def publisher():
    """Commands on stdin, one line each, answered with one line on stdout:
    `prime` waits for the next subscription and sends one message; `fill N`
    queues N messages; `steady RATE N` sends N messages at that rate."""
    import zmq
    from peers.udp import UdpPeer

    frames = [[TABLE.encode(), p.encode()] for p in PAYLOADS]
    context = zmq.Context()
    pub = context.socket(zmq.XPUB)
    pub.setsockopt(zmq.SNDHWM, 0)        # queue everything: nothing is dropped
    pub.setsockopt(zmq.XPUB_VERBOSE, 1)
    pub.bind(f"tcp://127.0.0.1:{PORT}")
    last = UdpPeer(PORT - 1000, handler=lambda data: [b""]).start()  # no snapshot rows
    print("ready", flush=True)
    for line in sys.stdin:
        command, *args = line.split()
        if command == "prime":
            while pub.recv()[:1] != b"\x01":
                pass
            pub.send_multipart(frames[0])
        elif command == "fill":
            send = pub.send_multipart
            for i in range(int(args[0])):
                send(frames[i % len(frames)])
        elif command == "steady":
            rate, count = float(args[0]), int(args[1])
            start = time.perf_counter()
            sent = 0
            while sent < count:
                due = min(count, int((time.perf_counter() - start) * rate))
                while sent < due:
                    pub.send_multipart(frames[sent % len(frames)])
                    sent += 1
        print("done", flush=True)
    last.stop()
    pub.close()
    context.term()


class Publisher:
    def __init__(self):
        env = dict(os.environ, PYTHONPATH=ROOT)
        self.proc = subprocess.Popen([sys.executable, __file__, "--publisher"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "ready\n"

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait(self):
        assert self.proc.stdout.readline() == "done\n"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# -- the readers -----------------------------------------------------------------

class PyzmqQuote:
    """The baseline: the subscription loop written in Python on pyzmq."""

    def __init__(self):
        import zmq
        self.zmq = zmq

    def ReceiveMQ(self):
        zmq = self.zmq
        context = zmq.Context()
        sock = context.socket(zmq.SUB)
        try:
            sock.connect(f"tcp://127.0.0.1:{self.port}")
            sock.setsockopt_string(zmq.SUBSCRIBE, self.table)
            while self.is_quote:
                topic, msg = sock.recv_multipart()
                row = msg.decode().split(",")
                if row[1] in self.prod_list and len(row) > 2:
                    yield row
        except Exception:
            pass
        finally:
            sock.close()
            context.term()

    def Describe(self, broker, table, prod):
        self.is_quote = True
        self.port, self.table, self.prod_list = PORT, table, prod.split(",")
        for row in self.ReceiveMQ():
            yield row

    def EndDescribe(self):
        self.is_quote = False


def drain(rows, count):
    n = 0
    for row in rows:
        n += 1
        if n == count:
            break
    return n


def backlog_rate(make, pub):
    quote = make()
    rows = quote.Describe(BROKER, TABLE, PRODUCTS)
    pub.ask("prime")
    next(rows)
    pub.wait()
    pub.ask(f"fill {BACKLOG}")
    pub.wait()
    start = time.perf_counter()
    got = drain(rows, BACKLOG)
    took = time.perf_counter() - start
    rows.close()
    quote.EndDescribe()
    assert got == BACKLOG
    return BACKLOG / took


def live_rate(make, pub):
    quote = make()
    rows = quote.Describe(BROKER, TABLE, PRODUCTS)
    pub.ask("prime")
    next(rows)
    pub.wait()
    expected = int(LIVE_RATE * LIVE_SECONDS)
    pub.ask(f"steady {LIVE_RATE} {expected}")
    start = time.perf_counter()
    got = drain(rows, expected)
    took = time.perf_counter() - start
    pub.wait()
    rows.close()
    quote.EndDescribe()
    return got / took


def main():
    _support.in_private_namespaces()
    from peers.process import running_process
    from TavQuote import TavQuote

    with running_process("Tavrin.exe"):
        pub = Publisher()
        try:
            results = {}
            for name, make in (("TavQuote", TavQuote), ("pyzmq", PyzmqQuote)):
                backlog = max(backlog_rate(make, pub) for _ in range(ROUNDS))
                live = max(live_rate(make, pub) for _ in range(ROUNDS))
                results[name] = (backlog, live)
                print(f"{name:9} backlog {backlog:12,.0f} rows/s   live {live:10,.0f} rows/s")
        finally:
            pub.close()
    module, base = results["TavQuote"], results["pyzmq"]
    print(f"backlog ratio TavQuote/pyzmq: {module[0] / base[0]:.2f} (target >= 5)")
    _support.report("backlog rows/s, TavQuote / pyzmq", module[0] / base[0], "\u2265 5")
    print(f"live ratio    TavQuote/pyzmq: {module[1] / base[1]:.2f} "
          f"(publisher steady at {LIVE_RATE:,} messages/s)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--publisher"]:
        sys.path.insert(0, ROOT)
        publisher()
    else:
        main()
