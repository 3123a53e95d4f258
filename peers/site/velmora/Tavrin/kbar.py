"""Stand-in for the vendor's bar builder `kbar`, which TavGetKBar imports at
load and calls from GetTAKBar once the minute-data cache of the kind is up to
date.

getTAKBar(sdate, edate, product, kind, dn, cycle) reads the minute files of
`product` in $TMP/velmora/Minutes/<Kind> (the kind in lower case with its
first letter in upper case), named YYYYMMDD_<PRODUCT>.csv with one line
"YYYY/MM/DD HH:MM,OPEN,HIGH,LOW,CLOSE,VOLUME,AMOUNT" per minute, for the days
from sdate to edate (YYYYMMDD or YYYY-MM-DD, both included), and joins the
minutes of each day `cycle` at a time. It returns the bars as a dictionary of
NumPy arrays: "time" (datetime of each bar's last minute), "product", "open",
"high", "low", "close", "volume", "amount". `dn` is accepted and not used: the
files hold the day session only. No files for the period give empty arrays.
"""
import datetime
import os

import numpy as np

KEYS = ("time", "product", "open", "high", "low", "close", "volume", "amount")


def data_directory(kind: str) -> str:
    kind = kind.lower()
    return os.environ["TMP"] + "/velmora/Minutes/" + kind[:1].upper() + kind[1:]


def _date_text(text: str) -> str:
    return str(text).replace("-", "").replace("/", "")


def _read(path: str):
    rows = []
    with open(path, encoding="ascii") as f:
        for line in f:
            stamp, *values = line.rstrip("\n").split(",")
            o, h, l, c, v, a = (float(x) for x in values)
            rows.append((datetime.datetime.strptime(stamp, "%Y/%m/%d %H:%M"), o, h, l, c, v, a))
    return rows


def getTAKBar(sdate, edate, product, kind, dn, cycle):
    first, last = _date_text(sdate), _date_text(edate)
    minutes = max(1, int(cycle))
    folder = data_directory(kind)
    suffix = f"_{product}.csv"
    days = sorted(name for name in os.listdir(folder)
                  if name.endswith(suffix) and first <= name.split("_")[0] <= last)
    columns = {key: [] for key in KEYS}
    for name in days:
        rows = _read(os.path.join(folder, name))
        for i in range(0, len(rows), minutes):
            group = rows[i:i + minutes]
            bar = (group[-1][0], product, group[0][1], max(r[2] for r in group),
                   min(r[3] for r in group), group[-1][4], sum(r[5] for r in group),
                   sum(r[6] for r in group))
            for key, value in zip(KEYS, bar):
                columns[key].append(value)
    return {"time": np.array(columns["time"], dtype=object),
            "product": np.array(columns["product"], dtype=str),
            **{key: np.array(columns[key], dtype=np.float64) for key in KEYS[2:]}}
