"""Read live quotes from the trading application and end the subscription
from another thread."""
import threading

from TavQuote import TavQuote

BROKER, TABLE, PRODUCTS = "Capital_Future", "match", "TXFF6,MXFF6"

# A quote row is a list of text fields; in the stand-in's table "match":
# [TIME, PRODUCT, PRICE, QTY, TOTAL VOLUME], TIME as HHMMSS and microseconds
# (['091502123456', 'TXFF6', '101', '6', '44'] is a trade of 6 at 101 at
# 09:15:02, the 44th contract of the day). Its "commission" rows hold
# BID,BID QTY,ASK,ASK QTY and its "updn5" rows five bids and five asks after
# TIME,PRODUCT. The broker name chooses the application's quote port.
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
