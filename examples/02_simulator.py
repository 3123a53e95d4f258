"""Place, list and cancel orders in the simulated-trading application."""
from SimbrookCommand import SimbrookCommand

BROKER = "Simulator"  # the simulator takes it and does not use it

sim = SimbrookCommand()
print("equity:", sim.Test_FutureRights(BROKER))

# A limit buy far below the market stays working; a market buy fills at once.
resting = sim.Test_Order(BROKER, "TXF", "B", "50", "1", "ROD", "LMT")
filled = sim.Test_Order(BROKER, "TXF", "B", "0", "2", "IOC", "MKT")
print("orders placed:", resting, filled)
print("refused by the order-type rule:",
      sim.Test_Order(BROKER, "TXF", "S", "50", "1", "ROD", "MKT"))

print("working:", sim.Test_GetUnfinished(BROKER, "All"))
print("fills:", sim.Test_MatchAccount(BROKER, filled))
print("cancel:", sim.Test_Delete(BROKER, resting))
print("account of", resting, ":", sim.Test_GetAccount(BROKER, resting))
print("open interest:", sim.Test_GetInStock(BROKER))
print("quotes:", sim.Test_AddQuote(BROKER, "TXF,MXF"))

# A second working order, cancelled with everything else; then close out.
sim.Test_Order(BROKER, "MXF", "S", "500", "1", "ROD", "LMT")
print("cancel all:", sim.Test_CancelALL(BROKER, "All"))
print("may day:", sim.Test_MayDay(BROKER, "All"))
print("open interest after:", sim.Test_GetInStock(BROKER))
print("account:", sim.Test_GetAccount(BROKER, "All"))
