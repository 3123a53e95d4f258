"""Log in to the vendor web service, then fetch K-bars and an indicator."""
import TavGetKBar

print("login:", TavGetKBar.Login("user@example.com", "secret"))
print("status:", TavGetKBar.GetStatus())

print("daily K-bars of TXF:")
for line in TavGetKBar.GetKBar("5", "TXF", "F", "0"):
    print("  ", line)
print("last minute K-bar:", TavGetKBar.GetKBar("1", "TXF", "F", "0", ktype="M"))

for name, pars in [("SMA", ("5",)), ("KD", ("9",)), ("MACD", ("12", "26", "9"))]:
    for group in TavGetKBar.GetIndicator("5", "TXF", "F", "0", "D", name, *pars):
        print(f"{name}:", group)
