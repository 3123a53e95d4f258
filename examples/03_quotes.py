"""Read live quotes from the trading application and end the subscription
from another thread."""
import threading

from TavQuote import TavQuote

BROKER, TABLE, PRODUCTS = "Capital_Future", "match", "TXFF6,MXFF6"

quote = TavQuote()
print("last quote:", quote.DescribeLast(BROKER, TABLE, "TXFF6"))

rows = 0
enough = threading.Event()


def end_when_enough():
    enough.wait()
    quote.EndDescribe()  # the watcher ends the subscription within a second


threading.Thread(target=end_when_enough).start()
for row in quote.Describe(BROKER, TABLE, PRODUCTS):
    rows += 1
    print("row:", row)
    if rows == 6:
        enough.set()
print("subscription ended after", rows, "rows")
