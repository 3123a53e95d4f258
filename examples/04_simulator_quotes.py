"""Read the simulator's quotes: the first row of a product, then a few live
rows of the match table, ended from the loop."""
from SimbrookQuote import SimbrookQuote

BROKER = "Simulator"  # taken and not used

# Rows as in 03_quotes.py: "commission" (the simulator's table "I030")
# [TIME, PRODUCT, BID, BID QTY, ASK, ASK QTY], "match" ("I020")
# [TIME, PRODUCT, PRICE, QTY, TOTAL VOLUME].
sim = SimbrookQuote()
print("first row:", sim.DescribeLast(BROKER, "commission", "TXFF6"))

rows = 0
for row in sim.Describe(BROKER, "match", "TXFF6,MXFF6"):  # the topic "I020"
    rows += 1
    print("row:", row)
    if rows == 5:
        sim.EndDescribe()  # the next request ends the subscription
print("subscription ended after", rows, "rows")
