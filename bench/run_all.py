"""Runs every benchmark of bench/ in turn and prints one table of their ratios.

    .venv/bin/python bench/run_all.py [NAME ...]

Each benchmark prints its own lines and one RATIO line per figure (see
_support.report); this gathers the latter. A benchmark that fails is named
in the table with its exit status, and the rest still run."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def benchmarks(names):
    found = sorted(name[:-3] for name in os.listdir(HERE)
                   if name.endswith(".py") and not name.startswith("_") and name != "run_all.py")
    return [name for name in found if not names or name in names]


def main(names):
    rows = []
    for name in benchmarks(names):
        print(f"== {name}", flush=True)
        proc = subprocess.run([sys.executable, os.path.join(HERE, name + ".py")],
                              stdout=subprocess.PIPE, text=True)
        for line in proc.stdout.splitlines():
            if line.startswith("RATIO\t"):
                _, label, ratio, target = line.split("\t", 3)
                rows.append((name, label, ratio, target))
            else:
                print("  " + line)
        if proc.returncode:
            rows.append((name, "(failed)", f"exit {proc.returncode}", ""))
    width = max([len(f"{n}: {l}") for n, l, _, _ in rows] + [9])
    print()
    print(f"{'benchmark':<{width}}  {'ratio':>9}  target")
    for name, label, ratio, target in rows:
        print(f"{name + ': ' + label:<{width}}  {ratio:>9}  {target}")


if __name__ == "__main__":
    main(sys.argv[1:])
