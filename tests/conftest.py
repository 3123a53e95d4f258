import os
import signal
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

from peers import SITE
from peers.certs import make_test_ca
from peers.process import find_processes, running_process
from peers.simbrook import (IMAGE_NAME as SIMBROOK_IMAGE, SimbrookCommandPeer,
                            SimbrookQuoteFeed, SimbrookQuotePublisher)
from peers.tavrin import (IMAGE_NAME, LastQuoteService, TavrinCommandPeer, TavrinQuoteFeed,
                          TavrinQuotePublisher)
from peers.vendor_web import VendorWebPeer

# A run started in the background of a non-interactive shell inherits SIGINT
# ignored. The Ctrl-C tests need the interpreter's own handler, and children
# started from here then get the default disposition again.
signal.signal(signal.SIGINT, signal.default_int_handler)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS_BIN = os.path.join(ROOT, "peers", "bin")
os.environ["PATH"] = PEERS_BIN + os.pathsep + os.environ.get("PATH", os.defpath)
# The stand-ins of outside packages (velmora), last on the path.
sys.path.append(SITE)


def assert_not_running(image_name):
    pids = find_processes(image_name)
    assert not pids, f"{image_name} is already running as {pids}; stop it first"


def application_process(image_name):
    """A process under the application's image name, for the block; there
    must be none before."""
    assert_not_running(image_name)
    with running_process(image_name) as proc:
        yield proc


@pytest.fixture
def no_tavrin():
    assert_not_running(IMAGE_NAME)


@pytest.fixture
def tavrin_process():
    yield from application_process(IMAGE_NAME)


def serving(peer, what):
    """Starts `peer` for one test and stops it after; a port that is taken
    fails the test with a hint."""
    try:
        peer.start()
    except OSError as exc:
        pytest.fail(f"cannot serve {what}: {exc} (is `python3 -m peers` running?)")
    try:
        yield peer
    finally:
        peer.stop()


@pytest.fixture
def tavrin():
    """The command port of the application on 127.0.0.1:5656."""
    yield from serving(TavrinCommandPeer(), "the command port")


@pytest.fixture
def simbrook_process():
    yield from application_process(SIMBROOK_IMAGE)


@pytest.fixture
def simbrook():
    """The command port of the simulator on 127.0.0.1:10005."""
    yield from serving(SimbrookCommandPeer(), "the simulator's command port")


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A test certificate authority with a server certificate for the
    loopback address (ca.server, a (certificate, key) pair)."""
    ca = make_test_ca(str(tmp_path_factory.mktemp("tls")))
    ca.server = ca.server_cert()
    return ca


@pytest.fixture
def vendor_web(test_ca, monkeypatch):
    """The vendor web service over HTTPS on 127.0.0.1:8443, the default
    vendor host, with the test CA trusted as SSL_CERT_FILE."""
    monkeypatch.delenv("TAV_VENDOR_HOST", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    certfile, keyfile = test_ca.server
    with VendorWebPeer(certfile=certfile, keyfile=keyfile) as peer:
        yield peer


@pytest.fixture
def backtest_service():
    """The back-test service on a free loopback port; `.host` is the text a
    script passes as the service host."""
    from peers.backtest_service import BacktestServicePeer
    with BacktestServicePeer(0) as peer:
        yield peer


@pytest.fixture
def tavrin_quotes():
    """The application's quote publishers on 17788..17797, publishing only
    what a test sends, and its last-quote service on each port minus 1000,
    over a feed of their own."""
    feed = TavrinQuoteFeed(seed=1)
    publisher = TavrinQuotePublisher(feed=feed, rate=0)
    last = LastQuoteService(feed=feed)
    with publisher, last:
        yield SimpleNamespace(publisher=publisher, last=last, feed=feed)


@pytest.fixture
def simbrook_quotes():
    """The simulator's quote publisher on 127.0.0.1:7788, publishing only
    what a test sends."""
    with SimbrookQuotePublisher(feed=SimbrookQuoteFeed(seed=1), rate=0) as publisher:
        yield publisher


@pytest.fixture
def python_child():
    """Runs Python code in a child interpreter of the project (the peers and
    the outside packages' stand-ins importable, peers/bin on PATH) and
    returns what it printed. For cases
    that could crash the interpreter: a crash fails the test, with the
    child's output, instead of ending the run."""
    def run(code, timeout=30):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, SITE]))
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                              capture_output=True, text=True, timeout=timeout)
        assert done.returncode == 0, \
            f"child ended with {done.returncode}\n{done.stdout}\n{done.stderr}"
        return done.stdout
    return run
