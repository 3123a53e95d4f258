"""Stand-in for the vendor's outside package, which TavGetKBar imports."""
