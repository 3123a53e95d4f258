"""TavGetKBar.GetIndicator (KD and MACD) against a pure-Python generator of
the same behaviour, each a whole call (status query, HTTPS form POST to the
stand-in, cutting the reply, handing out every item) on the same reply.

    .venv/bin/python bench/indicators.py [VALUES] [ROUNDS]

Prints the time of each side and the ratio of the medians per indicator
(target: at least 3 for 100k values), for whole calls and for the part of
the call that depends on the reply (each side's time less its time with a
six-value reply: the stand-in's fixed cost per request is the larger part
of a call and the same for both sides); then each side's call split into its
fixed cost, receiving the reply's bytes and making the result's objects
(timed with a reply of the same bytes and nothing to cut at). As root it runs itself in private
network and process namespaces (the stand-in's ports are fixed)."""
import sys

import _support
import _vendor

PATH = "/assets/download/getIndicator.php"


def series(count, seed):
    return ",".join(f"{50 + ((i * 7919 + seed) % 5000) / 100:.2f}" for i in range(count))


def kd_reply(values):
    """Two series of values / 2 each, as "[k...],[d...]"."""
    half = values // 2
    return f"[{series(half, 1)}],[{series(half, 2)}]".encode()


def macd_reply(values):
    """Three bracketed lines of values / 3 each."""
    third = values // 3
    return "\n".join(f"[{series(third, s)}]" for s in (3, 4, 5)).encode()


def python_get_indicator(numbers, product, type, day_night, ktype="D", spar="", par1="",
                         par2="", par3=""):
    if _vendor.get_status() != "1":
        yield "0"
        return
    path = {"D": "/assets/download/getIndicator.php",
            "M": "/assets/download/getIndicatorm.php"}[ktype]
    field = (spar + "," + par1 + "," + par2 + "," + par3).strip(",")
    reply = _vendor.post(path, {"numbers": numbers, "product": product, "type": type,
                                "day_night": day_night, "spar": field})
    reply = reply.strip().strip(",")
    if spar == "KD":
        for piece in reply.split("],"):
            yield piece.strip().lstrip("[").rstrip("]").split(",")
    elif spar in ("MACD", "BBANDS"):
        for line in reply.split("\n"):
            yield line.strip().lstrip("[").rstrip("]").split("\n")
    elif spar in ("SMA", "WMA", "EMA", "RSI"):
        yield reply


def main(argv):
    import TavGetKBar

    values = int(argv[0]) if argv else 100_000
    count = int(argv[1]) if len(argv) > 1 else 15
    for spar, body in (("KD", kd_reply(values)), ("MACD", macd_reply(values))):
        # The large reply; a 6-value one; the large one's bytes with nothing
        # to cut at (one item of one text).
        variants = {v: ("100000", product, "1", "0", "D", spar, "9", "", "")
                    for v, product in (("large", "TXF"), ("small", "small"), ("flat", "flat"))}
        small_body = kd_reply(6) if spar == "KD" else macd_reply(6)
        flat_body = body.replace(b",", b" ").replace(b"\n", b" ")
        with _vendor.StandIn({PATH: body}, small={PATH: small_body}, flat={PATH: flat_body}):
            args = variants["large"]
            assert list(TavGetKBar.GetIndicator(*args)) == list(python_get_indicator(*args))
            assert len(list(TavGetKBar.GetIndicator(*variants["flat"]))) == 1
            times = _vendor.rounds_by_part(
                lambda v: list(TavGetKBar.GetIndicator(*variants[v])),
                lambda v: list(python_get_indicator(*variants[v])), count)
            _vendor.report_by_part(f"GetIndicator {spar}, {values} values", "\u2265 3", times)


if __name__ == "__main__":
    _support.in_private_namespaces()
    main(sys.argv[1:])
