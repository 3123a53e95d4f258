#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build tree build-fuzz/), and runs each for a
# bounded time, starting from its seed corpus in fuzz/corpus/NAME. Fails on
# the first report; the input that caused it is kept in build-fuzz/findings.
# Arguments: the harnesses to run (all by default). FUZZ_SECONDS sets the time
# per harness (default 60).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${FUZZ_SECONDS:-60}"

# clang and its runtimes (libFuzzer among them), and the interpreter to embed,
# besides what setup.sh installs.
debs=(clang libclang-rt-14-dev libpython3-dev)
source "$root/scripts/debs.sh"
install_debs fuzz "${debs[@]}"
# The native libraries, and pybind11, CMake and Ninja in .venv.
bash scripts/setup.sh
venv="${TOOLKIT_VENV:-$root/.venv}"

build="$root/build-fuzz"
PATH="$venv/bin:$PATH" cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DPython_EXECUTABLE=/usr/bin/python3 \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
PATH="$venv/bin:$PATH" cmake --build "$build"

if (($#)); then
    names=("$@")
else
    names=()
    for source in fuzz/*.cpp; do names+=("$(basename "$source" .cpp)"); done
fi

# NumPy, for the harnesses that build arrays, from .venv (the same Python minor version).
export PYTHONPATH="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')"
# Reports end the harness; leaks are reported too, and UBSan's with a stack.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
findings="$build/findings"
mkdir -p "$findings"
for name in "${names[@]}"; do
    seeds="fuzz/corpus/$name"
    [ -d "$seeds" ] || { echo "fuzz: no seed corpus $seeds" >&2; exit 1; }
    # New inputs go to a scratch corpus, never into the seeds of the repository.
    work="$build/corpus/$name"
    mkdir -p "$work"
    dict=()
    [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
    echo "fuzz: $name for ${seconds} s"
    if ! "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/$name-" \
            "${dict[@]}" "$work" "$seeds" 2>"$build/$name.log"; then
        tail -n 60 "$build/$name.log" >&2
        echo "fuzz: $name failed; the input is in $findings (run it again: $build/fuzz_$name FILE)" >&2
        exit 1
    fi
    grep -E "^stat::number_of_executed_units|^Done" "$build/$name.log" || true
done
