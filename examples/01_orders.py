"""Place, list and cancel orders through the trading application."""
from TavCommand import TavCommand

BROKER = "Capital_Future"

tav = TavCommand()
# The equity reply, as the stand-in writes it: EQUITY,OPEN PROFIT,AVAILABLE.
print("equity:", tav.FutureRights(BROKER))

# Order(broker, product, side, price, quantity, time-in-force, order type):
# side "B" buys and "S" sells; time-in-force "ROD" (rest of day), "IOC"
# (immediate or cancel) or "FOK" (fill or kill); order type "LMT" (limit)
# or "MKT" (market). Prices and quantities are text. The answer is the new
# order's id.
# A limit buy far below the market stays open; a market buy fills at once.
resting = tav.Order(BROKER, "TXF", "B", "50", "1", "ROD", "LMT")
filled = tav.Order(BROKER, "TXF", "B", "0", "2", "IOC", "MKT")
print("orders placed:", resting, filled)
# A broker whose name holds "Future" takes LMT only with ROD and MKT only
# with IOC or FOK; another pair gets this text back and nothing is sent.
print("refused by the order-type rule:", tav.Order(BROKER, "TXF", "B", "50", "1", "IOC", "LMT"))

# Order lines: ID,BROKER,PRODUCT,SIDE,PRICE,QTY,TIME-IN-FORCE,ORDER TYPE,STATE,
# STATE "委託" (working), "完成" (filled) or "已刪單" (cancelled); fill lines:
# ID,BROKER,PRODUCT,SIDE,FILL PRICE,QTY,"成交" (filled). "All" asks for
# every order, an order id for that one.
print("unfinished:", tav.GetUnfinished(BROKER, "All"))
print("fills:", tav.MatchAccount(BROKER, "All"))
# "Delete OK", or "order not live" / "order not found".
print("cancel:", tav.Delete(BROKER, resting))
print("account of", resting, ":", tav.GetAccount(BROKER, resting))
# Net positions: PRODUCT,SIDE,QTY.
print("positions:", tav.GetInStock(BROKER))
# Replaces the application's quote list with these products (append=True
# adds to it); it returns nothing.
tav.AddQuote(BROKER, "TXF, MXF")
