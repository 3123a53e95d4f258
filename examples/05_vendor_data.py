"""Log in to the vendor web service, then fetch K-bars and an indicator."""
import TavGetKBar

# "1" once logged in; otherwise "-1" or the service's message text (wrong
# password, unknown account, ...). GetStatus answers "1" when the trading
# application reports a login or the last Login is accepted again, else
# "-1" or the service's message.
print("login:", TavGetKBar.Login("user@example.com", "secret"))
print("status:", TavGetKBar.GetStatus())

# GetKBar(numbers, product, type, day_night, ktype="D"): the last `numbers`
# bars of the product, ktype "D" daily, "M" by the minute. type ("F" here)
# and day_night ("0") are the service's own codes for the kind of product and
# the trading session, sent as they are (the stand-in reads neither). Each
# line: DATE,OPEN,HIGH,LOW,CLOSE,VOLUME, DATE "YYYY/MM/DD" or, for minute
# bars, "YYYY/MM/DD HH:MM"; "0" in place of the list when not logged in.
print("daily K-bars of TXF:")
for line in TavGetKBar.GetKBar("5", "TXF", "F", "0"):
    print("  ", line)
print("last minute K-bar:", TavGetKBar.GetKBar("1", "TXF", "F", "0", ktype="M"))

# GetIndicator(..., ktype, spar, par1, par2, par3): the series of the
# indicator spar over the same bars, with up to three parameters (periods).
# SMA, WMA, EMA and RSI give one text of comma-separated values; KD two lists
# of values (K, D); MACD three one-text lists (DIF, MACD, OSC), BBANDS three
# (upper, middle, lower band).
for name, pars in [("SMA", ("5",)), ("KD", ("9",)), ("MACD", ("12", "26", "9"))]:
    for group in TavGetKBar.GetIndicator("5", "TXF", "F", "0", "D", name, *pars):
        print(f"{name}:", group)
