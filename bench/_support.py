"""What the benchmarks share: running inside private namespaces (the ports
are fixed), compiling the small native programs, and timing."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.path.join(ROOT, "bench", "native")


def in_private_namespaces():
    """Re-run this script in private network and process namespaces (as root),
    with loopback up and peers/bin first on PATH."""
    os.environ["PATH"] = os.path.join(ROOT, "peers", "bin") + os.pathsep + os.environ["PATH"]
    sys.path.insert(0, ROOT)
    if os.environ.get("TOOLKIT_BENCH_NS") == "1" or os.geteuid() != 0:
        return
    os.environ["TOOLKIT_BENCH_NS"] = "1"
    command = ["unshare", "--net", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
               'ip link set lo up && exec "$@"', "sh", sys.executable, *sys.argv]
    sys.exit(subprocess.call(command))


def compile_native(source: str, name: str) -> str:
    """Compile bench/native/SOURCE with -O2 into a temporary file NAME."""
    folder = tempfile.mkdtemp(prefix="bench-")
    binary = os.path.join(folder, name)
    subprocess.check_call(["gcc", "-O2", "-o", binary, os.path.join(NATIVE, source)])
    return binary


def start_ready(command: list) -> subprocess.Popen:
    """Start a program that prints one line once it serves."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    if not proc.stdout.readline():
        raise RuntimeError(f"{command[0]} did not start")
    return proc


def stop(proc: subprocess.Popen):
    proc.kill()
    proc.wait()
    shutil.rmtree(os.path.dirname(proc.args[0]), ignore_errors=True)


def per_call(fn, calls: int) -> float:
    start = time.perf_counter()
    fn(calls)
    return (time.perf_counter() - start) / calls


def report(label: str, ratio: float, target: str):
    """One result line that bench/run_all.py gathers into its table: `ratio`
    is how many times faster the module is than the baseline, or whatever
    quantity `target` ("\u2265 8", "\u2264 1.15", ...) is stated for."""
    print(f"RATIO\t{label}\t{ratio:.3f}\t{target}", flush=True)


def report_rounds(label: str, times: dict, target: str, unit: float = 1e3,
                  unit_name: str = "ms"):
    """Prints each side's median, min and max over its rounds (seconds in
    `times["module"]` and `times["python"]`, shown times `unit`), the spread
    of the per-round ratio, and reports the ratio of the medians."""
    import statistics
    for name, values in times.items():
        shown = [t * unit for t in values]
        print(f"{name:>7}: median {statistics.median(shown):7.2f} {unit_name} "
              f"(min {min(shown):7.2f}, max {max(shown):7.2f})")
    ratios = sorted(p / m for p, m in zip(times["python"], times["module"]))
    print(f"ratio python/module per round: min {ratios[0]:.2f}, max {ratios[-1]:.2f}")
    report(label, statistics.median(times["python"]) / statistics.median(times["module"]), target)
