"""TavGetKBar._CreateData against a pure-Python implementation of the same
behaviour (tarfile), on one kind archive of INNER inner .tar.gz archives of
FILES minute files of about 20 KB each.

    .venv/bin/python bench/create_data.py [INNER] [FILES] [ROUNDS]

The kind archive is gzip-compressed, as the service sends it. Each round
unpacks a fresh copy of it into a fresh directory; the rounds alternate
between the two sides and the ratio is of the medians. A first round checks
that both leave the same tree.
"""
import os
import random
import shutil
import sys
import tarfile
import tempfile
import time

import _support

_support.in_private_namespaces()

from peers import SITE  # noqa: E402
from peers.vendor_web import tar_bytes  # noqa: E402

sys.path.append(SITE)  # the outside package that TavGetKBar binds when it loads

INNER = int(sys.argv[1]) if len(sys.argv) > 1 else 20
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 50
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 11
FILE_SIZE = 20_000
FNAME = "abc.tar"


def minute_file(rng):
    """About FILE_SIZE bytes of minute lines."""
    lines, size, price = [], 0, 17000.0
    minute = 0
    while size < FILE_SIZE:
        price += rng.choice((-2, -1, 0, 1, 2))
        line = (f"2024/01/02 {9 + minute // 60:02d}:{minute % 60:02d}:00,{price:.0f},"
                f"{price + rng.randint(0, 5):.0f},{price - rng.randint(0, 5):.0f},"
                f"{price + rng.randint(-3, 3):.0f},{rng.randint(1, 900)}\n")
        lines.append(line)
        size += len(line)
        minute += 1
    return "".join(lines).encode()[:FILE_SIZE]


def kind_archive():
    rng = random.Random(12)
    members = [("Minutes", None), ("Minutes/Abc", None)]
    for day in range(INNER):
        stamp = f"2024{1 + day // 28:02d}{1 + day % 28:02d}"
        inner = tar_bytes([(f"{stamp}_{product:03d}.csv", minute_file(rng))
                           for product in range(FILES)], "gz")
        members.append((f"Minutes/Abc/{stamp}.tar.gz", inner))
    return tar_bytes(members, "gz")


# -- the pure-Python implementation ------------------------------------------------

class Refused(Exception):
    pass


def inside(path, dest):
    return os.path.commonpath([path, dest]) == dest


def check(member, dest):
    """The extraction rule for one member: no absolute name or drive, no
    ".." part, no link whose target is absolute or, resolved from the
    member's place through what lies on disk, outside `dest`."""
    name = member.name
    if name.startswith(("/", "\\")) or (len(name) >= 2 and name[1] == ":" and name[0].isalpha()):
        raise Refused(name)
    if ".." in name.replace("\\", "/").split("/"):
        raise Refused(name)
    if not inside(os.path.realpath(os.path.join(dest, name)), dest):
        raise Refused(name)
    if member.issym() or member.islnk():
        target = member.linkname
        if not target or target.startswith("/") or (len(target) >= 2 and target[1] == ":"):
            raise Refused(name)
        start = os.path.dirname(os.path.join(dest, name)) if member.issym() else dest
        if not inside(os.path.realpath(os.path.join(start, target)), dest):
            raise Refused(name)


def extract(archive, dest):
    dest = os.path.realpath(dest)
    with tarfile.open(archive) as tar:
        members = tar.getmembers()
        for member in members:
            check(member, dest)
        if hasattr(tarfile, "fully_trusted_filter"):
            tar.extractall(dest, members, filter="fully_trusted")
        else:
            tar.extractall(dest, members)
        return [m.name for m in members if m.isreg()]


def python_create_data(path, fname):
    for name in extract(path + "/" + fname, path):
        parts = name.split("/")
        extract(path + "/" + name, path + "/" + parts[0] + "/" + parts[1])
        os.remove(path + "/" + name)


def module_create_data(path, fname):
    import TavGetKBar
    TavGetKBar._CreateData(path, fname)


# -- running -----------------------------------------------------------------------

def fresh(folder, body):
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.mkdir(folder)
    with open(os.path.join(folder, FNAME), "wb") as f:
        f.write(body)
    return folder


def tree(root):
    out = {}
    for top, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(top, name)
            if os.path.isdir(path):
                out[os.path.relpath(path, root)] = None
            else:
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root)] = f.read()
    return out


def main():
    body = kind_archive()
    work = tempfile.mkdtemp(prefix="create_data.")
    sides = (("module", module_create_data), ("python", python_create_data))
    try:
        trees = {}
        for name, fn in sides:
            folder = fresh(os.path.join(work, name), body)
            fn(folder, FNAME)
            trees[name] = tree(folder)
        assert trees["module"] == trees["python"], "the two sides differ"
        times = {"module": [], "python": []}
        for _ in range(ROUNDS):
            for name, fn in sides:
                folder = fresh(os.path.join(work, name), body)
                start = time.perf_counter()
                fn(folder, FNAME)
                times[name].append(time.perf_counter() - start)
    finally:
        shutil.rmtree(work)
    print(f"kind archive of {INNER} inner .tar.gz of {FILES} x {FILE_SIZE} B files "
          f"({len(body)} B), {ROUNDS} rounds, in {os.path.dirname(work)}")
    _support.report_rounds("_CreateData, python time / module time", times, "\u2265 2.5")


if __name__ == "__main__":
    main()
