import os

import pytest

from peers.process import find_processes, running_process
from peers.simbrook import IMAGE_NAME as SIMBROOK_IMAGE, SimbrookCommandPeer
from peers.tavrin import IMAGE_NAME, TavrinCommandPeer

PEERS_BIN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "peers", "bin")
os.environ["PATH"] = PEERS_BIN + os.pathsep + os.environ.get("PATH", os.defpath)


@pytest.fixture
def no_tavrin():
    pids = find_processes(IMAGE_NAME)
    assert not pids, f"{IMAGE_NAME} is already running as {pids}; stop it first"


@pytest.fixture
def tavrin_process(no_tavrin):
    with running_process(IMAGE_NAME) as proc:
        yield proc


@pytest.fixture
def tavrin():
    """The command port of the application on 127.0.0.1:5656."""
    try:
        peer = TavrinCommandPeer().start()
    except OSError as exc:
        pytest.fail(f"cannot serve the command port: {exc} "
                    "(is `python3 -m peers` running?)")
    try:
        yield peer
    finally:
        peer.stop()


@pytest.fixture
def simbrook_process():
    pids = find_processes(SIMBROOK_IMAGE)
    assert not pids, f"{SIMBROOK_IMAGE} is already running as {pids}; stop it first"
    with running_process(SIMBROOK_IMAGE) as proc:
        yield proc


@pytest.fixture
def simbrook():
    """The command port of the simulator on 127.0.0.1:10005."""
    try:
        peer = SimbrookCommandPeer().start()
    except OSError as exc:
        pytest.fail(f"cannot serve the simulator's command port: {exc} "
                    "(is `python3 -m peers` running?)")
    try:
        yield peer
    finally:
        peer.stop()
