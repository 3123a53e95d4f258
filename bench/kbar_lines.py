"""TavGetKBar.GetKBar against a pure-Python implementation of the same
call, each a whole call (status query, HTTPS form POST to the stand-in,
the reply's lines) on the same reply.

    .venv/bin/python bench/kbar_lines.py [LINES] [ROUNDS]

Prints the time of each side and the ratio of the medians (target: at
least 2 for 100k lines), for whole calls and for the part of the call that
depends on the reply (each side's time less its time with a one-line
reply: the stand-in's fixed cost per request is the larger part of a call
and the same for both sides). As root it runs itself in private network and
process namespaces (the stand-in's ports are fixed)."""
import sys

import _support
import _vendor

PATH = "/assets/download/getKbar.php"
ARGS = ("100000", "TXF", "1", "0")
SMALL = ("100000", "small", "1", "0")  # the stand-in's one-line reply


def reply(lines):
    """`lines` K-bar lines and a line feed at the end."""
    out = []
    for i in range(lines):
        price = 17000 + (i * 7919) % 500
        out.append(f"2020/{1 + i % 12:02d}/{1 + i % 28:02d},{price},{price + 12},{price - 9},"
                   f"{price + 3},{1000 + (i * 31) % 90000}")
    return ("\n".join(out) + "\n").encode()


def python_get_kbar(numbers, product, type, day_night, ktype="D"):
    if _vendor.get_status() != "1":
        return "0"
    path = {"D": "/assets/download/getKbar.php", "M": "/assets/download/getKbarm.php"}[ktype]
    reply = _vendor.post(path, {"numbers": numbers, "product": product, "type": type,
                                "day_night": day_night})
    return reply.strip("\n").split("\n")


def main(argv):
    import TavGetKBar

    lines = int(argv[0]) if argv else 100_000
    count = int(argv[1]) if len(argv) > 1 else 15
    with _vendor.StandIn({PATH: reply(lines)}, small={PATH: reply(1)}):
        assert TavGetKBar.GetKBar(*ARGS) == python_get_kbar(*ARGS)
        assert len(TavGetKBar.GetKBar(*SMALL)) == 1
        times = _vendor.rounds_with_small(
            lambda small: TavGetKBar.GetKBar(*(SMALL if small else ARGS)),
            lambda small: python_get_kbar(*(SMALL if small else ARGS)), count)
        _vendor.report_with_small(f"GetKBar, {lines} lines", "\u2265 2", times)


if __name__ == "__main__":
    _support.in_private_namespaces()
    main(sys.argv[1:])
