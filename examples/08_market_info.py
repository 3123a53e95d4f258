"""Log in to the vendor web service, then print two market-information tables."""
import FetchMarketInfo

print("login:", FetchMarketInfo.Login("user@example.com", "secret"))
print("status:", FetchMarketInfo.GetStatus())


def show(title, rows):
    if rows == "0":
        print(title, "not logged in")
        return
    print(title)
    for row in rows:
        print("  ", " | ".join(row))


show("institutional investors:", FetchMarketInfo.FetchMarketInfo("institutional", ""))
show("margin balances of 2330:", FetchMarketInfo.FetchMarketInfo("margin", "2330", "5"))
