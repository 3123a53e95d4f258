"""The order matching that both application stand-ins apply: an order fills
at once when it is MKT (at the product's reference price) or when its limit
reaches the reference price (a buy at or above it, a sell at or below it);
an IOC or FOK order that does not fill is cancelled, the rest stay live."""


def number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def price_text(value: float) -> str:
    return str(int(value)) if value == int(value) else str(value)


def rejection(price: str, qty: str, ordertype: str) -> str | None:
    """Why an order cannot be taken, or None."""
    if ordertype not in ("LMT", "MKT"):
        return "order rejected: unknown order type"
    if not qty.isdigit() or int(qty) <= 0:
        return "order rejected: bad quantity"
    if number(price) is None and ordertype != "MKT":
        return "order rejected: bad price"
    return None


def match(buy: bool, price: str, ordertype: str, timetype: str,
          reference: float) -> tuple[str | None, bool]:
    """(the fill price or None, whether the order is cancelled unfilled)."""
    if ordertype == "MKT":
        return price_text(reference), False
    limit = number(price)
    if (buy and limit >= reference) or (not buy and limit <= reference):
        return price, False
    return None, timetype in ("IOC", "FOK")
