"""What the vendor-data benchmarks share: the vendor web stand-in (HTTPS on
127.0.0.1:8443, a test authority trusted through SSL_CERT_FILE) and the
application's status port (UDP 5656) in a process of their own, serving
fixed replies; the pure-Python client of the same requests; and the timing
of two sides in alternating rounds.

The baseline side is written as a Python author would write these calls:
a datagram status query, urllib for the form POST, str methods, datetime
and NumPy."""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import _support

ROOT = _support.ROOT
# The stand-in of the vendor's outside package, which TavGetKBar imports.
sys.path.append(os.path.join(ROOT, "peers", "site"))
VENDOR = "https://127.0.0.1:8443"
# The replies a request chooses by a form field of that value.
VARIANTS = ("small", "flat")


# -- the stand-in process ------------------------------------------------------

def _serve(folder, cert, key, status):
    """Serves every file of `folder` (its name the path with "/" as "!") as
    the reply to that path, and the file of that name with "!small" ("!flat")
    added to a request that holds a form field "small" ("flat"), until stdin
    closes."""
    from peers.tavrin import TavrinCommandPeer
    from peers.vendor_web import VendorWebPeer
    from peers.web import Reply

    replies = {}
    for name in os.listdir(folder):
        if name.startswith("!"):
            with open(os.path.join(folder, name), "rb") as f:
                replies[name.replace("!", "/")] = f.read()

    class Fixed(VendorWebPeer):
        def handle(self, request):
            variant = next((value for _, value in request.fields if value in VARIANTS), "")
            body = replies.get(request.path + (variant and "/" + variant))
            return super().handle(request) if body is None else Reply(body)

    vendor = Fixed(certfile=cert, keyfile=key)
    with TavrinCommandPeer(**({"status_reply": status} if status else {})), vendor:
        print("ready", flush=True)
        sys.stdin.read()


class StandIn:
    """The stand-ins serving `replies` ({path: bytes}) and, to a request with
    a form field "small" ("flat"), `small` (`flat`) ({path: bytes}); the
    application answering the status query with `status` (its default when
    empty). SSL_CERT_FILE is set in this process for both sides."""

    def __init__(self, replies, small=None, status="", flat=None):
        from peers.certs import make_test_ca

        self.folder = tempfile.mkdtemp(prefix="bench-vendor-")
        tls = os.path.join(self.folder, "tls")
        os.mkdir(tls)
        ca = make_test_ca(tls)
        cert, key = ca.server_cert()
        files = dict(replies)
        for variant, bodies in (("small", small), ("flat", flat)):
            files.update({f"{path}/{variant}": body for path, body in (bodies or {}).items()})
        for path, body in files.items():
            with open(os.path.join(self.folder, path.replace("/", "!")), "wb") as f:
                f.write(body)
        os.environ["SSL_CERT_FILE"] = ca.ca_file
        os.environ.pop("SSL_CERT_DIR", None)
        os.environ.pop("TAV_VENDOR_HOST", None)
        env = dict(os.environ, PYTHONPATH=ROOT)
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve", self.folder, cert, key,
                                      status], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline() != "ready\n":
            raise RuntimeError("the vendor stand-in did not start")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(10)
        import shutil
        shutil.rmtree(self.folder, ignore_errors=True)


# -- the pure-Python client ----------------------------------------------------

def get_status():
    """The status query to the application: "1" when its reply's first
    comma-separated field is "1"."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", 5656))
        s.send("get_status".encode())
        reply = s.recv(4096).decode().strip()
    return "1" if reply.split(",")[0] == "1" else "-1"


def post(path, fields):
    """One form POST to the vendor host; the reply body as text."""
    data = urllib.parse.urlencode(fields).encode()
    with urllib.request.urlopen(VENDOR + path, data) as reply:
        return reply.read().decode("utf-8")


# -- timing --------------------------------------------------------------------

def rounds(module, baseline, count):
    """Runs module() and baseline() alternately `count` times each, after
    one warm-up call of each; returns their times as _support.report_rounds
    takes them."""
    module()
    baseline()
    times_module, times_baseline = [], []
    for _ in range(count):
        start = time.perf_counter()
        module()
        times_module.append(time.perf_counter() - start)
        start = time.perf_counter()
        baseline()
        times_baseline.append(time.perf_counter() - start)
    return {"module": times_module, "python": times_baseline}


def rounds_of(module, baseline, variants, count):
    """module(v) and baseline(v) for each of `variants` in turn, `count`
    times, after one warm-up call of each; returns {v: (module's times,
    Python's times)}."""
    for v in variants:
        module(v)
        baseline(v)
    times = {v: ([], []) for v in variants}
    for _ in range(count):
        for v in variants:
            for fn, into in zip((module, baseline), times[v]):
                start = time.perf_counter()
                fn(v)
                into.append(time.perf_counter() - start)
    return times


def rounds_with_small(module, baseline, count):
    """module(small) and baseline(small) for the large and the small reply,
    alternately; returns the four lists of times (module large, Python
    large, module small, Python small)."""
    times = rounds_of(module, baseline, (False, True), count)
    return [*times[False], *times[True]]


def rounds_by_part(module, baseline, count):
    """module(v) and baseline(v) for v "large", "flat" and "small" (the
    large reply, a reply of the same bytes without the separators that cut
    it, a short reply), alternately; returns the times as rounds_of does."""
    return rounds_of(module, baseline, ("large", "flat", "small"), count)


def report_with_small(label, target, times):
    """The ratio of whole calls, then the ratio of the reply-dependent part
    alone: each side's median with the large reply less its median with the
    small one (the status query, the request and the stand-in's fixed cost,
    which are the same for both sides whatever the reply)."""
    m_large, b_large, m_small, b_small = (statistics.median(t) for t in times)
    _support.report_rounds(label + ", whole call", {"module": times[0], "python": times[1]},
                           target)
    print(f"{label}: with a small reply module {m_small * 1e3:.2f} ms, Python "
          f"{b_small * 1e3:.2f} ms; the reply's own part module "
          f"{(m_large - m_small) * 1e3:.2f} ms, Python {(b_large - b_small) * 1e3:.2f} ms")
    ratios = sorted((b - bs) / (m - ms) for m, b, ms, bs in zip(*times) if m > ms)
    if ratios:
        print(f"{label}: per-round ratio of the reply's part {ratios[0]:.2f} .. {ratios[-1]:.2f}")
    _support.report(label + ", the reply's part", (b_large - b_small) / (m_large - m_small),
                    target)


def report_by_part(label, target, times):
    """What report_with_small prints, then each side's call split into its
    parts by medians: the fixed cost (the short reply's call), receiving the
    reply's bytes (the flat reply's call less the short one's) and the
    result's objects (the large reply's call less the flat one's); and the
    ratio the whole call would reach if the module's objects cost nothing."""
    report_with_small(label, target, [*times["large"], *times["small"]])
    large, flat, small = ([statistics.median(t) for t in times[v]]
                          for v in ("large", "flat", "small"))
    for side, i in (("module", 0), ("Python", 1)):
        print(f"{label}: {side} {large[i] * 1e3:.2f} ms = fixed {small[i] * 1e3:.2f} + the "
              f"reply's bytes {(flat[i] - small[i]) * 1e3:.2f} + the result's objects "
              f"{(large[i] - flat[i]) * 1e3:.2f}")
    print(f"{label}: Python's whole call / the module's call without the objects "
          f"{large[1] / flat[0]:.2f}")


if __name__ == "__main__" and sys.argv[1:2] == ["--serve"]:
    sys.path.insert(0, ROOT)
    _serve(*sys.argv[2:6])
