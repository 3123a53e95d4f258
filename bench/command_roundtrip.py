"""One command round trip (FutureRights) against a peer that answers at once.

Compares TavCommand with two references making the same exchange on a fresh
socket per call: a pure-Python client (stdlib socket, no time-out) and a
native client that makes only the necessary system calls (the floor). Prints
the module's time as a ratio of each; targets: at most 0.9 of the Python
client and at most 1.15 of the floor."""
import os
import socket
import subprocess

import _support

_support.in_private_namespaces()
# Client and peer share one processor: where they run apart, the wake-up
# across processors dominates and varies from run to run.
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[-1]})

CALLS = 2000
ROUNDS = 15
REQUEST = "Capital_Future GetEquity"


def python_client(calls):
    for _ in range(calls):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.connect(("127.0.0.1", 5656))
        sock.send(REQUEST.encode())
        sock.recv(4096).decode().strip("\n")
        sock.close()


def main():
    # The peer's binary is named after the application, so the process check finds it.
    peer = _support.start_ready([_support.compile_native("answer_peer.c", "Tavrin.exe"), "5656"])
    floor = _support.compile_native("floor_client.c", "floor_client")
    try:
        from TavCommand import TavCommand

        client = TavCommand()

        def module_client(calls):
            for _ in range(calls):
                client.FutureRights("Capital_Future")

        def floor_client(calls):
            out = subprocess.check_output([floor, "5656", str(calls), REQUEST], text=True)
            return float(out)

        best = {"module": float("inf"), "python": float("inf"), "floor": float("inf")}
        for _ in range(ROUNDS):
            best["module"] = min(best["module"], _support.per_call(module_client, CALLS))
            best["python"] = min(best["python"], _support.per_call(python_client, CALLS))
            best["floor"] = min(best["floor"], floor_client(CALLS))
    finally:
        _support.stop(peer)
    for name, seconds in best.items():
        print(f"{name:>7}: {seconds * 1e6:7.2f} us per round trip")
    print(f"module / python client: {best['module'] / best['python']:.3f} (target <= 0.9)")
    print(f"module / native floor:  {best['module'] / best['floor']:.3f} (target <= 1.15)")
    _support.report("module / native floor (time)", best["module"] / best["floor"], "\u2264 1.15")


if __name__ == "__main__":
    main()
