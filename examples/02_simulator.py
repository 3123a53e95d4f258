"""Place, list and cancel orders in the simulated-trading application."""
from SimbrookCommand import SimbrookCommand

BROKER = "Simulator"  # the simulator takes it and does not use it

sim = SimbrookCommand()
# EQUITY,OPEN PROFIT,AVAILABLE.
print("equity:", sim.Test_FutureRights(BROKER))

# The codes of the live client's Order (01_orders.py): side "B" buys, any
# other value sells; "ROD"/"IOC"/"FOK"; "LMT"/"MKT", whose rule holds here
# for every broker. The answer is the new order's id.
# A limit buy far below the market stays working; a market buy fills at once.
resting = sim.Test_Order(BROKER, "TXF", "B", "50", "1", "ROD", "LMT")
filled = sim.Test_Order(BROKER, "TXF", "B", "0", "2", "IOC", "MKT")
print("orders placed:", resting, filled)
print("refused by the order-type rule:",
      sim.Test_Order(BROKER, "TXF", "S", "50", "1", "ROD", "MKT"))

# Order lines: ID,PRODUCT,Buy|Sell,PRICE,QTY,ORDER TYPE,TIME-IN-FORCE,
# DAY-TRADE FLAG,STATE, the flag as sent (the client turns "0" into "1" and
# "1" into "0"), STATE "Working", "Filled" or "Cancelled"; fill lines:
# ID,PRODUCT,Buy|Sell,FILL PRICE,QTY,Fill.
print("working:", sim.Test_GetUnfinished(BROKER, "All"))
print("fills:", sim.Test_MatchAccount(BROKER, filled))
# "Delete OK", or "order not live" / "order not found".
print("cancel:", sim.Test_Delete(BROKER, resting))
print("account of", resting, ":", sim.Test_GetAccount(BROKER, resting))
# Open positions: PRODUCT,Buy|Sell,QTY.
print("open interest:", sim.Test_GetInStock(BROKER))
print("quotes:", sim.Test_AddQuote(BROKER, "TXF,MXF"))

# A second working order, cancelled with everything else; then close out:
# MayDay cancels the working orders and closes the positions at market.
sim.Test_Order(BROKER, "MXF", "S", "500", "1", "ROD", "LMT")
print("cancel all:", sim.Test_CancelALL(BROKER, "All"))
print("may day:", sim.Test_MayDay(BROKER, "All"))
# No positions left: one empty line.
print("open interest after:", sim.Test_GetInStock(BROKER))
print("account:", sim.Test_GetAccount(BROKER, "All"))
