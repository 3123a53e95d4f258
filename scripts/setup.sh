#!/usr/bin/env bash
# Makes this checkout ready to run: the Debian packages the build needs, the
# virtual environment .venv with the test requirements, and the modules built
# and installed into it. Quick and quiet when everything is already in place.
# TOOLKIT_VENV and TOOLKIT_BUILD_DIR put the environment and the build tree
# elsewhere (default .venv and build/); TOOLKIT_CMAKE_ARGS, a ";"-separated
# list, goes to CMake.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

venv="${TOOLKIT_VENV:-$root/.venv}"

# The interpreter: the environment's once it is made, before that the python3
# of PATH. Checked first, so that an old one is named rather than failing
# later; a machine without any gets Debian's below (harmless where another
# python3 comes first on PATH, which then stays the one used).
check_python() {
    local python="$venv/bin/python" version major minor
    if [ ! -x "$python" ]; then
        python="$(command -v python3)" || return 0
    fi
    version="$("$python" -c 'import sys; print("%d %d %d" % sys.version_info[:3])' 2>/dev/null)" || version=""
    read -r major minor _ <<<"$version"
    if [ -n "$minor" ] && ((major > 3 || (major == 3 && minor >= 11))); then
        return 0
    fi
    local what="not an interpreter it can run" hint="put a python3 of 3.11 or later first on PATH"
    [ -z "$version" ] || what="Python ${version// /.}"
    [ "$python" != "$venv/bin/python" ] || hint="remove $venv and $hint"
    echo "setup: the toolkit needs Python 3.11 or later; $python is $what: $hint" >&2
    exit 1
}
check_python

# Debian's python3 with venv and the C headers, the compiler, the native
# libraries, and what the test command runs (openssl, ip, unshare).
debs=(python3 python3-venv python3-dev g++ pkg-config libzmq3-dev
      libcurl4-openssl-dev libssl-dev libsqlite3-dev libarchive-dev
      openssl iproute2 util-linux)
source "$root/scripts/debs.sh"
install_debs setup "${debs[@]}"
command -v python3 >/dev/null || { echo "setup: no python3 on PATH" >&2; exit 1; }
check_python

if [ ! -x "$venv/bin/python" ]; then
    echo "setup: creating $(basename "$venv")"
    python3 -m venv "$venv"
fi
py="$venv/bin/python"

# Requirements from pyproject.toml: the build requirements (lower bounds),
# with the pins of the build group (the build requirements and the tools of
# the build without isolation below) and of the test group. Reinstalled only
# when pyproject.toml changes.
req_stamp="$venv/.requirements"
req_hash=$(sha1sum pyproject.toml | cut -d' ' -f1)
if [ "$(cat "$req_stamp" 2>/dev/null)" != "$req_hash" ]; then
    echo "setup: installing Python requirements"
    mapfile -t reqs < <("$py" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
groups = project["dependency-groups"]
print(*project["build-system"]["requires"], *groups["build"], *groups["test"], sep="\n")')
    "$py" -m pip install -q --disable-pip-version-check "${reqs[@]}"
    echo "$req_hash" >"$req_stamp"
fi

# The modules: rebuilt only when a source file changes.
build_stamp="$venv/.build"
sources=()
for dir in common transport command quote vendordata backtest modules; do
    if [ -d "$dir" ]; then sources+=("$dir"); fi
done
build_hash=$(find CMakeLists.txt pyproject.toml "${sources[@]}" \
                 -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.txt' -o -name '*.cmake' -o -name '*.toml' \) \
                 -print0 | sort -z | xargs -0 sha1sum | sha1sum | cut -d' ' -f1)
if [ -n "${TOOLKIT_CMAKE_ARGS:-}" ]; then
    build_hash=$(echo "$build_hash $TOOLKIT_CMAKE_ARGS" | sha1sum | cut -d' ' -f1)
fi
# The build tree stays between runs, so a rebuild compiles only what changed.
build_dir="$root/build/{wheel_tag}"
[ -z "${TOOLKIT_BUILD_DIR:-}" ] || build_dir="$TOOLKIT_BUILD_DIR"
if [ "$(cat "$build_stamp" 2>/dev/null)" != "$build_hash" ]; then
    echo "setup: building the modules"
    "$py" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
        ${TOOLKIT_CMAKE_ARGS:+--config-settings=cmake.args="$TOOLKIT_CMAKE_ARGS"} \
        --config-settings=build-dir="$build_dir" .
    echo "$build_hash" >"$build_stamp"
fi
