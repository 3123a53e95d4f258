"""Stand-ins for the programs this toolkit talks to that are not on this machine."""
import os

# Stand-ins of outside Python packages (velmora), for the end of sys.path.
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
