#!/usr/bin/env bash
# Sets the checkout up, starts the bundled peers (the trading application, the
# simulator and the web services) and runs every strategy script in examples/
# against them, in name order.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
py="$root/.venv/bin/python"
exec "$py" -m peers run -- /bin/sh -c 'for script in examples/*.py; do echo "== $script"; "$0" "$script" || exit; done' "$py"
