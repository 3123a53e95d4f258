"""TavGetKBar.GetKBar against a pure-Python implementation of the same
call, each a whole call (status query, HTTPS form POST to the stand-in,
the reply's lines) on the same reply.

    .venv/bin/python bench/kbar_lines.py [LINES] [ROUNDS]

Prints the time of each side and the ratio of the medians (target: at
least 2 for 100k lines), for whole calls and for the part of the call that
depends on the reply (each side's time less its time with a one-line
reply: the stand-in's fixed cost per request is the larger part of a call
and the same for both sides); then each side's call split into its fixed
cost, receiving the reply's bytes and making the result's objects (timed
with a reply of the same bytes as one line). As root it runs itself in private network and
process namespaces (the stand-in's ports are fixed)."""
import sys

import _support
import _vendor

PATH = "/assets/download/getKbar.php"
ARGS = ("100000", "TXF", "1", "0")
SMALL = ("100000", "small", "1", "0")  # the stand-in's one-line reply
FLAT = ("100000", "flat", "1", "0")  # the large reply's bytes as one line


def reply(lines):
    """`lines` K-bar lines and a line feed at the end."""
    out = []
    for i in range(lines):
        price = 17000 + (i * 7919) % 500
        out.append(f"2020/{1 + i % 12:02d}/{1 + i % 28:02d},{price},{price + 12},{price - 9},"
                   f"{price + 3},{1000 + (i * 31) % 90000}")
    return ("\n".join(out) + "\n").encode()


def flat(body):
    """The same bytes with no line feed but the last."""
    return body[:-1].replace(b"\n", b" ") + body[-1:]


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
    body = reply(lines)
    variants = {"large": ARGS, "flat": FLAT, "small": SMALL}
    with _vendor.StandIn({PATH: body}, small={PATH: reply(1)}, flat={PATH: flat(body)}):
        assert TavGetKBar.GetKBar(*ARGS) == python_get_kbar(*ARGS)
        assert len(TavGetKBar.GetKBar(*SMALL)) == 1 and len(TavGetKBar.GetKBar(*FLAT)) == 1
        times = _vendor.rounds_by_part(lambda v: TavGetKBar.GetKBar(*variants[v]),
                                       lambda v: python_get_kbar(*variants[v]), count)
        _vendor.report_by_part(f"GetKBar, {lines} lines", "\u2265 2", times)


if __name__ == "__main__":
    _support.in_private_namespaces()
    main(sys.argv[1:])
