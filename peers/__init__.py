"""Stand-ins for the programs this toolkit talks to that are not on this machine."""
