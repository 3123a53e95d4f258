"""Place, list and cancel orders through the trading application."""
from TavCommand import TavCommand

BROKER = "Capital_Future"

tav = TavCommand()
print("equity:", tav.FutureRights(BROKER))

# A limit buy far below the market stays open; a market buy fills at once.
resting = tav.Order(BROKER, "TXF", "B", "50", "1", "ROD", "LMT")
filled = tav.Order(BROKER, "TXF", "B", "0", "2", "IOC", "MKT")
print("orders placed:", resting, filled)
print("refused by the order-type rule:", tav.Order(BROKER, "TXF", "B", "50", "1", "IOC", "LMT"))

print("unfinished:", tav.GetUnfinished(BROKER, "All"))
print("fills:", tav.MatchAccount(BROKER, "All"))
print("cancel:", tav.Delete(BROKER, resting))
print("account of", resting, ":", tav.GetAccount(BROKER, resting))
print("positions:", tav.GetInStock(BROKER))
tav.AddQuote(BROKER, "TXF, MXF")
