#!/usr/bin/env bash
# Sets the checkout up and runs the test suite in a private network namespace
# (the peers' ports are fixed, so runs never meet each other or a service of
# the machine). Extra arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
# As root the namespace needs nothing more; otherwise a user namespace maps us to root in it.
ns=(unshare -n)
[ "$(id -u)" = 0 ] || ns=(unshare -rn)
exec "${ns[@]}" /bin/sh -c 'ip link set lo up && exec "$0" -m pytest "$@"' "$root/.venv/bin/python" "$@"
