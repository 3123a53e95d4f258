"""Running an application stand-in: its services, under the image name of the
program it replaces, until SIGTERM or SIGINT."""
import signal
import sys
import threading

from peers.process import set_process_name


def run_services(image_name: str, services) -> int:
    """Take the image name, start each service (a class with start() and
    stop(), and optionally describe()) in order, say so in one line on
    standard output, and serve until SIGTERM or SIGINT."""
    set_process_name(image_name)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    started = []
    try:
        for service in services:
            started.append(service().start())
        where = ", ".join(getattr(s, "describe", lambda: type(s).__name__)()
                          for s in started)
        # One line once every service is up: `python3 -m peers` waits for it.
        print(f"{image_name} stand-in listening: {where}", flush=True)
        while not stop.wait(0.5):
            pass
    except OSError as exc:
        print(f"{image_name} stand-in cannot start: {exc}", file=sys.stderr)
        return 1
    finally:
        for service in reversed(started):
            service.stop()
    return 0
