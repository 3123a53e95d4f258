"""Stand-in for the vendor's bar builder `kbar`, which TavGetKBar imports at
load. It builds bars from the minute-data cache; `getTAKBar` is added with
that cache."""
