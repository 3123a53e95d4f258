"""Stand-ins for the programs this toolkit talks to that are not on this machine."""
import os

# Stand-ins of outside Python packages (velmora), for the end of sys.path.
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")


def bind_error(exc: OSError, where: str) -> OSError:
    """The error of a bind that failed, naming the address it wanted, as
    "udp 127.0.0.1:5656: Address already in use"."""
    return OSError(exc.errno, f"{where}: {exc.strerror or exc}")
