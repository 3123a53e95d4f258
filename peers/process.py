"""Process names, so that the stand-ins show up under the image names of the
programs they replace (/proc/PID/comm, which tasklist lists)."""
import contextlib
import ctypes
import os
import subprocess
import sys
import time

PR_SET_NAME = 15
COMM_MAX = 15  # the kernel keeps 15 bytes of the name


def set_process_name(name: str) -> None:
    """Rename the calling thread; called from the main thread this renames
    the process as /proc/PID/comm shows it."""
    libc = ctypes.CDLL(None, use_errno=True)
    raw = name.encode()[:COMM_MAX]
    if libc.prctl(PR_SET_NAME, ctypes.c_char_p(raw), 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def process_name(pid: int) -> str | None:
    """The comm of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/comm", "rb") as f:
            return f.read().rstrip(b"\n").decode(errors="replace")
    except (FileNotFoundError, ProcessLookupError):
        return None


def find_processes(name: str) -> list[int]:
    """Pids of the processes whose comm is exactly name (cut as the kernel
    cuts it)."""
    want = name.encode()[:COMM_MAX].decode(errors="replace")
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and process_name(int(entry)) == want:
            pids.append(int(entry))
    return sorted(pids)


_SLEEPER = (
    "import ctypes, sys, time\n"
    "libc = ctypes.CDLL(None)\n"
    "libc.prctl(15, ctypes.c_char_p(sys.argv[1].encode()[:15]), 0, 0, 0)\n"
    "while True:\n"
    "    time.sleep(3600)\n"
)


@contextlib.contextmanager
def running_process(name: str, timeout: float = 5.0):
    """Run a child that carries the given process name until the block ends.

    Yields the Popen once /proc shows the new name."""
    child = subprocess.Popen([sys.executable, "-c", _SLEEPER, name],
                             stdin=subprocess.DEVNULL)
    try:
        want = name.encode()[:COMM_MAX].decode(errors="replace")
        deadline = time.monotonic() + timeout
        while process_name(child.pid) != want:
            if child.poll() is not None:
                raise RuntimeError(f"process for {name!r} ended early "
                                   f"with status {child.returncode}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"process never took the name {name!r}")
            time.sleep(0.01)
        yield child
    finally:
        child.kill()
        child.wait()
