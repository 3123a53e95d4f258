"""Start every application stand-in, each as a process of its own.

    python3 -m peers                  run them until SIGTERM or SIGINT
    python3 -m peers run -- CMD ...   run them around CMD, with peers/bin first
                                      on PATH, and exit with CMD's status

Each module in APPLICATION_PEERS is run as `python3 -m MODULE` and must print
one line on standard output once it serves; the rest of its output is passed
on to standard error.
"""
import os
import signal
import subprocess
import sys
import threading
import time

from peers import SITE
from peers.certs import provide_test_pki

APPLICATION_PEERS = ["peers.tavrin", "peers.simbrook", "peers.vendor_web",
                     "peers.backtest_service"]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "peers", "bin")
READY_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0


def peer_env() -> dict:
    env = dict(os.environ)
    path = env.get("PYTHONPATH")
    # Last: the stand-ins of outside packages.
    env["PYTHONPATH"] = os.pathsep.join([ROOT] + ([path] if path else []) + [SITE])
    env["PATH"] = BIN + os.pathsep + env.get("PATH", os.defpath)
    return env


def _pump(stream):
    for line in stream:
        sys.stderr.write(line)
    stream.close()


class PeerNotStarted(Exception):
    """A peer did not start; the text, if any, is what is left to say."""


def start_peers(modules=None) -> list[subprocess.Popen]:
    """Start the peers and wait until each has said it serves; raise
    PeerNotStarted, after stopping those already started, if one does not."""
    started = []
    provide_test_pki()  # the HTTPS stand-ins' certificate; the command trusts its CA
    try:
        for module in modules or APPLICATION_PEERS:
            proc = subprocess.Popen(
                [sys.executable, "-m", module], env=peer_env(),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
            started.append(proc)
            ready = []
            reader = threading.Thread(
                target=lambda: ready.append(proc.stdout.readline()),
                daemon=True)
            reader.start()
            reader.join(READY_TIMEOUT)
            if not ready:
                raise PeerNotStarted(f"peers: {module} did not say it serves "
                                     f"within {READY_TIMEOUT:g} s")
            if not ready[0]:
                # It ended and has said why on standard error.
                raise PeerNotStarted(None)
            sys.stderr.write(ready[0])
            threading.Thread(target=_pump, args=(proc.stdout,),
                             daemon=True).start()
    except BaseException:
        stop_peers(started)
        raise
    return started


def stop_peers(procs):
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
    deadline = time.monotonic() + STOP_TIMEOUT
    for proc in procs:
        try:
            proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class _Stop(Exception):
    pass


def _raise_stop(*_):
    raise _Stop


def serve() -> int:
    signal.signal(signal.SIGTERM, _raise_stop)
    procs = []
    try:
        procs = start_peers()
        while all(p.poll() is None for p in procs):
            time.sleep(0.5)
        sys.stderr.write("a peer ended; stopping the others\n")
        return 1
    except (_Stop, KeyboardInterrupt):
        return 0
    finally:
        stop_peers(procs)


def run(command: list[str]) -> int:
    if not command:
        sys.stderr.write("usage: python3 -m peers run -- CMD [ARGS...]\n")
        return 2
    signal.signal(signal.SIGTERM, _raise_stop)
    procs = []
    child = None
    try:
        procs = start_peers()
        child = subprocess.Popen(command, env=peer_env())
        status = child.wait()
        return status if status >= 0 else 128 - status
    except (_Stop, KeyboardInterrupt):
        if child is not None and child.poll() is None:
            child.terminate()
            child.wait()
        return 130
    finally:
        stop_peers(procs)


def main(argv: list[str]) -> int:
    if argv and argv[0] != "run":
        sys.stderr.write(__doc__)
        return 2
    try:
        if not argv:
            return serve()
        rest = argv[1:]
        if rest[:1] == ["--"]:
            rest = rest[1:]
        return run(rest)
    except PeerNotStarted as exc:
        if exc.args[0]:
            sys.stderr.write(f"{exc.args[0]}\n")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
