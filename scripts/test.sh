#!/usr/bin/env bash
# Sets the checkout up and runs the test suite in private network, process and
# mount namespaces: the peers' ports and process names are fixed, so runs never
# meet each other or a service of the machine, and a test may mount a small
# file system of its own. Extra arguments go to pytest.
# TOOLKIT_VENV names another environment (see setup.sh); TOOLKIT_PRELOAD, if
# set, becomes LD_PRELOAD of the test run alone, not of the set-up.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
venv="${TOOLKIT_VENV:-$root/.venv}"
# As root the namespaces need nothing more; otherwise a user namespace maps us to root in it.
ns=(unshare --net --pid --mount --fork --mount-proc)
[ "$(id -u)" = 0 ] || ns=(unshare --map-root-user --net --pid --mount --fork --mount-proc)
exec "${ns[@]}" /bin/sh -c '
ip link set lo up || exit
if [ -n "${TOOLKIT_PRELOAD:-}" ]; then export LD_PRELOAD="$TOOLKIT_PRELOAD"; fi
exec "$0" -m pytest "$@"' "$venv/bin/python" "$@"
