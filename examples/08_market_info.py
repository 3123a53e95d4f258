"""Log in to the vendor web service, then print two market-information tables."""
import FetchMarketInfo

# "1" once logged in, otherwise "-1" or the service's message; this module
# keeps a login of its own, apart from TavGetKBar's.
print("login:", FetchMarketInfo.Login("user@example.com", "secret"))
print("status:", FetchMarketInfo.GetStatus())

# FetchMarketInfo(table, arg1, arg2, arg3) answers the table's rows, each a
# list of text fields, the first row naming the fields; "0" when not logged
# in. The tables and their arguments are the service's; the stand-in has
# "institutional" (arg1 a date "YYYY/MM/DD", empty for today:
# buy, sell and net of 外資及陸資 foreign investors, 投信 investment trusts
# and 自營商 dealers), "margin" (arg1 a stock, arg2 a number of days, arg3
# the last date: margin purchase and short sale balances) and
# "open_interest" (arg1 a futures product, arg2 a date).


def show(title, rows):
    if rows == "0":
        print(title, "not logged in")
        return
    print(title)
    for row in rows:
        print("  ", " | ".join(row))


show("institutional investors:", FetchMarketInfo.FetchMarketInfo("institutional", ""))
show("margin balances of 2330:", FetchMarketInfo.FetchMarketInfo("margin", "2330", "5"))
