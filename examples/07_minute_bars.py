"""Refresh the minute-data cache, read bars from it through the bar builder,
and ask the service for ready-made bars of the same days."""
import datetime
import os
import tempfile

# Windows sets TMP; elsewhere the cache goes to a new temporary directory.
os.environ.setdefault("TMP", tempfile.mkdtemp(prefix="minute-bars-"))

import TavGetKBar  # noqa: E402

print("refresh:", TavGetKBar._DownloadTick("future"))
print("again:", TavGetKBar._DownloadTick("future"))
data = os.environ["TMP"] + "/velmora/Minutes/Future"
print("cached files:", len(os.listdir(data)))

end = datetime.date.today()
start = end - datetime.timedelta(days=10)
args = (f"{start:%Y%m%d}", f"{end:%Y%m%d}", "TXF", "Future", "0", "60")

bars = TavGetKBar.GetTAKBar(*args)
print(f"hourly bars of TXF from the cache: {len(bars['time'])}")
for i in range(3):
    print("  ", bars["time"][i], *(bars[k][i] for k in ("open", "high", "low", "close", "volume")))

ready = TavGetKBar._GetTAKBar(*args)
if isinstance(ready, dict):
    print(f"ready-made bars from the service: {len(ready['time'])}")
    for i in range(3):
        print("  ", ready["time"][i], ready["product"][i],
              *(ready[k][i] for k in ("open", "high", "low", "close", "volume")))
else:
    print("ready-made bars:", ready)
