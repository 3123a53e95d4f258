"""TavGetKBar._GetTAKBar against a pure-Python implementation of the same
call, each a whole call (status query, HTTPS form POST to the stand-in,
reading the reply into the bar dictionary) on the same reply.

    .venv/bin/python bench/kbar_bars.py [LINES] [ROUNDS]

Prints the time of each side, the ratio of the medians (target: at least
8 for 100k lines) and the peak memory (VmHWM) of one call with 1M lines in a fresh
process for each side, as the ratio module / Python (target: at most 0.5).
As root it runs itself in private network and process namespaces (the
stand-in's ports are fixed)."""
import datetime
import subprocess
import sys

import _support
import _vendor

PATH = "/assets/download/getSomeKbar.php"
ARGS = ("20240101", "20241231", "TXF", "future", "0", "1")


def reply(lines):
    """`lines` bar lines of a plausible minute series."""
    start = datetime.datetime(2020, 1, 2, 8, 46)
    out, price = [], 17000.0
    for i in range(lines):
        t = start + datetime.timedelta(minutes=i)
        price += ((i * 7919) % 13 - 6) * 0.25
        o, h, l, c = price, price + 1.5, price - 2.25, price + 0.5
        volume = 1 + (i * 31) % 400
        out.append(f"{t:%Y-%m-%d %H:%M:%S} TXF {o:g} {h:g} {l:g} {c:g} {volume} "
                   f"{round(c * volume, 2)}")
    return "\n".join(out).encode()


def python_get_ta_kbar(sdate, edate, product, kind, dn, cycle):
    import numpy as np
    from _vendor import get_status, post

    if get_status() != "1":
        return "0"
    reply = post(PATH, {"sdate": sdate, "edate": edate, "product": product, "kind": kind,
                        "dn": dn, "cycle": cycle}).strip()
    if reply == "-1":
        return "-1"
    times, products = [], []
    opens, highs, lows, closes, volumes, amounts = [], [], [], [], [], []
    for line in reply.split("\n"):
        fields = line.split(" ")
        times.append(datetime.datetime.strptime(fields[0] + " " + fields[1],
                                                "%Y-%m-%d %H:%M:%S"))
        products.append(fields[2])
        opens.append(float(fields[3]))
        highs.append(float(fields[4]))
        lows.append(float(fields[5]))
        closes.append(float(fields[6]))
        volumes.append(float(fields[7]))
        amounts.append(float(fields[8]))
    return {"time": np.array(times, dtype=object), "product": np.array(products, dtype=str),
            "open": np.array(opens, dtype=np.float64), "high": np.array(highs, dtype=np.float64),
            "low": np.array(lows, dtype=np.float64), "close": np.array(closes, dtype=np.float64),
            "volume": np.array(volumes, dtype=np.float64),
            "amount": np.array(amounts, dtype=np.float64)}


def peak(side):
    """In a fresh process: one call of `side`; prints the peak RSS in KiB."""
    import TavGetKBar

    call = TavGetKBar._GetTAKBar if side == "module" else python_get_ta_kbar
    bars = call(*ARGS)
    assert isinstance(bars, dict)
    print(high_water_mark(), flush=True)


def high_water_mark():
    """This process's peak resident size in KiB. (ru_maxrss would not do: a
    child's starts at its parent's size at the fork, and the parent holds
    the 1M-line reply.)"""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def same(a, b):
    return list(a) == list(b) and all(
        a[k].dtype == b[k].dtype and a[k].tolist() == b[k].tolist() for k in a)


def main(argv):
    import TavGetKBar

    lines = int(argv[0]) if argv else 100_000
    count = int(argv[1]) if len(argv) > 1 else 7
    with _vendor.StandIn({PATH: reply(lines)}):
        assert same(TavGetKBar._GetTAKBar(*ARGS), python_get_ta_kbar(*ARGS))
        times = _vendor.rounds(lambda: TavGetKBar._GetTAKBar(*ARGS),
                               lambda: python_get_ta_kbar(*ARGS), count)
        _support.report_rounds(f"_GetTAKBar, {lines} bar lines", times, "\u2265 8")

    with _vendor.StandIn({PATH: reply(1_000_000)}):
        peaks = {}
        for side in ("module", "python"):
            out = subprocess.run([sys.executable, __file__, "--peak", side], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
            peaks[side] = int(out.split()[-1])
        print(f"_GetTAKBar, 1M bar lines: peak RSS module {peaks['module'] / 1024:.0f} MB, "
              f"Python {peaks['python'] / 1024:.0f} MB")
        _support.report("_GetTAKBar, 1M lines, peak memory module / Python",
                        peaks["module"] / peaks["python"], "\u2264 0.5")


if __name__ == "__main__":
    _support.in_private_namespaces()
    if sys.argv[1:2] == ["--peak"]:
        peak(sys.argv[2])
    else:
        main(sys.argv[1:])
