"""Refresh the minute-data cache, read bars from it through the bar builder,
and ask the service for ready-made bars of the same days."""
import atexit
import datetime
import os
import shutil
import tempfile

# Windows sets TMP; elsewhere the cache goes to a new temporary directory,
# removed when the script ends.
if "TMP" not in os.environ:
    os.environ["TMP"] = tempfile.mkdtemp(prefix="minute-bars-")
    atexit.register(shutil.rmtree, os.environ["TMP"], ignore_errors=True)

import TavGetKBar  # noqa: E402

# _DownloadTick(kind) answers 1 when a new archive of the kind was downloaded
# and unpacked into $TMP/velmora, 2 when the service had nothing newer, -1
# when the download failed (after printing "下載失敗"), and "0" when not
# logged in.
print("refresh:", TavGetKBar._DownloadTick("future"))
print("again:", TavGetKBar._DownloadTick("future"))
data = os.environ["TMP"] + "/velmora/Minutes/Future"
print("cached files:", len(os.listdir(data)))

# GetTAKBar(sdate, edate, product, kind, dn, cycle): bars of `cycle` minutes
# ("60": hourly) of the days from sdate to edate (YYYYMMDD), built by the
# outside bar builder from the cache; dn "0" is the builder's session code.
# The result is a dict of NumPy arrays, one per column: "time" (a bar's last
# minute), "product", "open", "high", "low", "close", "volume", "amount".
end = datetime.date.today()
start = end - datetime.timedelta(days=10)
args = (f"{start:%Y%m%d}", f"{end:%Y%m%d}", "TXF", "Future", "0", "60")

bars = TavGetKBar.GetTAKBar(*args)
print(f"hourly bars of TXF from the cache: {len(bars['time'])}")
for i in range(3):
    print("  ", bars["time"][i], *(bars[k][i] for k in ("open", "high", "low", "close", "volume")))

# The same bars built by the service, in the same columns; or the text "-1"
# when it has none, "0" when not logged in.
ready = TavGetKBar._GetTAKBar(*args)
if isinstance(ready, dict):
    print(f"ready-made bars from the service: {len(ready['time'])}")
    for i in range(3):
        print("  ", ready["time"][i], ready["product"][i],
              *(ready[k][i] for k in ("open", "high", "low", "close", "volume")))
else:
    print("ready-made bars:", ready)
