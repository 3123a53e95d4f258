#!/usr/bin/env bash
# Runs the test suite against the modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in their own environment .venv-sanitized and build
# tree build-sanitized/, so the normal build stays as it is. Extra arguments go
# to pytest, as with test.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export TOOLKIT_VENV="$root/.venv-sanitized"
export TOOLKIT_BUILD_DIR="$root/build-sanitized/{wheel_tag}"
# Line numbers in the reports, and little enough optimisation to keep them true.
export TOOLKIT_CMAKE_ARGS="-DTOOLKIT_SANITIZE=ON;-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g"
# The compiler and the sanitized build first: the runtimes' paths come from g++.
bash "$root/scripts/setup.sh"
# The interpreter is not instrumented, so the runtimes come first by preload
# (of the test run only, not of the build).
preload=()
for runtime in libasan.so libubsan.so; do
    path="$(g++ -print-file-name="$runtime")"
    [ -f "$path" ] || { echo "test-sanitized: $runtime not found" >&2; exit 1; }
    preload+=("$path")
done
export TOOLKIT_PRELOAD="${preload[*]}"
# CPython keeps its objects at exit, so leak reports say nothing here. The
# programs the tests start (python, /bin/sh, openssl) inherit the preload
# without being linked to the runtime: verify_asan_link_order=0 lets them be.
# Reports go to files, printed at the end: pytest captures a test's stderr,
# and a report that ends the process would be lost with it.
reports="$root/build-sanitized/reports"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=0:verify_asan_link_order=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
# Python objects from malloc, so ASan sees a use after free of one too; the
# debug hooks also fail an allocation made without the interpreter lock.
export PYTHONMALLOC=malloc_debug
status=0
bash "$root/scripts/test.sh" "$@" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do echo "== $report"; cat "$report"; done >&2
    [ "$status" != 0 ] || status=1
fi
exit "$status"
