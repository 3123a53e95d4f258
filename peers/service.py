"""Running stand-ins as programs: their services until SIGTERM or SIGINT,
the application stand-ins under the image name of the program they replace."""
import signal
import sys
import threading

from peers.process import set_process_name


def serve_until_stopped(name: str, services) -> int:
    """Start each service (a callable that makes an object with start() and
    stop(), and optionally describe()) in order, say so in one line on
    standard output, and serve until SIGTERM or SIGINT."""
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
        print(f"{name} stand-in listening: {where}", flush=True)
        while not stop.wait(0.5):
            pass
    except (OSError, ValueError) as exc:
        # A bind error names its address in its text (peers.bind_error).
        bare = isinstance(exc, OSError) and exc.strerror and exc.filename is None
        reason = exc.strerror if bare else exc
        print(f"{name} stand-in cannot start: {reason}", file=sys.stderr)
        return 1
    finally:
        for service in reversed(started):
            service.stop()
    return 0


def run_services(image_name: str, services) -> int:
    """Take the image name, then serve as serve_until_stopped does."""
    set_process_name(image_name)
    return serve_until_stopped(image_name, services)
