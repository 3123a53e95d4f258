"""The form POST under the vendor web calls: body encoding, headers, TLS
verification, redirects, HTTP errors and Ctrl-C."""
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import urllib.error

import pytest

import TavGetKBar
from peers import SITE
from peers.certs import make_test_ca
from peers.vendor_web import VendorWebPeer
from peers.web import FormHttpPeer

KBAR = "/assets/download/getKbar.php"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def logged_in(tavrin):
    """Tavrin reports a login, so the data calls go ahead."""
    return tavrin


def get_kbar(product="TXF"):
    return TavGetKBar.GetKBar("3", product, "F", "0")


@pytest.mark.parametrize("value, encoded", [
    (" ", b"+"),
    ("", b""),
    ("台指", b"%E5%8F%B0%E6%8C%87"),
    ("/,[]+%&=?#:;@$!'()*", b"%2F%2C%5B%5D%2B%25%26%3D%3F%23%3A%3B%40%24%21%27%28%29%2A"),
    ("azAZ09_.-~", b"azAZ09_.-~"),
    ("a b\r\n\t", b"a+b%0D%0A%09"),
    ("é\x7f", b"%C3%A9%7F"),
    (b"\x00\xff a%", b"%00%FF+a%25"),
    (bytearray(b"ab"), b"bytearray%28b%27ab%27%29"),
    (5, b"5"),
    (1.5, b"1.5"),
    (None, b"None"),
    (["a", 1], b"%5B%27a%27%2C+1%5D"),
])
def test_body_encoding(logged_in, vendor_web, value, encoded):
    vendor_web.reply(KBAR, "ok")
    assert get_kbar(value) == ["ok"]
    [request] = vendor_web.received
    assert request.body == b"numbers=3&product=" + encoded + b"&type=F&day_night=0"


def test_value_that_cannot_be_encoded(logged_in, vendor_web):
    with pytest.raises(UnicodeEncodeError):
        get_kbar("\udc80")
    assert vendor_web.received == []


@pytest.mark.parametrize("size", [10, 5000])
def test_request_headers(logged_in, vendor_web, size):
    vendor_web.reply(KBAR, "")
    get_kbar("x" * size)
    [request] = vendor_web.received
    assert (request.method, request.version) == ("POST", "HTTP/1.1")
    assert request.headers == [
        ("Host", "127.0.0.1:8443"),
        ("Accept", "*/*"),
        ("Content-Length", str(len(request.body))),
        ("Content-Type", "application/x-www-form-urlencoded"),
    ]


def test_vendor_host_setting_is_read_at_each_request(logged_in, vendor_web, test_ca, monkeypatch):
    cert, key = test_ca.server
    with VendorWebPeer(port=0, certfile=cert, keyfile=key) as other:
        other.reply(KBAR, "other")
        vendor_web.reply(KBAR, "default")
        monkeypatch.setenv("TAV_VENDOR_HOST", f"localhost:{other.port}")
        assert get_kbar() == ["other"]
        assert other.received[0].headers[0] == ("Host", f"localhost:{other.port}")
        monkeypatch.delenv("TAV_VENDOR_HOST")
        assert get_kbar() == ["default"]


# -- TLS ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def other_certs(tmp_path_factory, test_ca):
    """A server certificate of an unknown authority, and one of the test
    authority for another host name."""
    stranger = make_test_ca(str(tmp_path_factory.mktemp("stranger")), "Stranger CA")
    return {"unknown authority": stranger.server_cert(),
            "wrong host name": test_ca.server_cert("DNS:elsewhere.test", stem="elsewhere")}


@pytest.mark.parametrize("case", ["unknown authority", "wrong host name"])
def test_tls_refused(logged_in, test_ca, other_certs, monkeypatch, case):
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    cert, key = other_certs[case]
    with VendorWebPeer(port=0, certfile=cert, keyfile=key) as peer:
        monkeypatch.setenv("TAV_VENDOR_HOST", f"127.0.0.1:{peer.port}")
        with pytest.raises(urllib.error.URLError) as info:
            get_kbar()
        assert not isinstance(info.value, urllib.error.HTTPError)
        assert "certificate" in str(info.value.reason).lower()
        assert peer.received == []


def test_tls_needs_the_test_authority(logged_in, vendor_web, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE")  # the system's authorities only
    with pytest.raises(urllib.error.URLError):
        get_kbar()
    assert vendor_web.received == []


def test_tls_authorities_from_a_directory(logged_in, vendor_web, test_ca, tmp_path, monkeypatch):
    (tmp_path / "ca.pem").write_bytes(pathlib.Path(test_ca.ca_file).read_bytes())
    subprocess.run(["openssl", "rehash", str(tmp_path)], check=True, capture_output=True)
    monkeypatch.delenv("SSL_CERT_FILE")
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))
    vendor_web.reply(KBAR, "ok")
    assert get_kbar() == ["ok"]


# -- redirects and errors ------------------------------------------------------

def test_redirect_within_https(logged_in, vendor_web):
    vendor_web.reply(KBAR, "", 302, [("Location", "/moved")])
    vendor_web.reply("/moved", "a\nb")
    assert get_kbar() == ["a", "b"]
    assert [(r.method, r.path) for r in vendor_web.received] == [("POST", KBAR), ("GET", "/moved")]


def test_redirect_from_https_to_http_is_refused(logged_in, vendor_web):
    with FormHttpPeer(port=0) as plain:
        plain.reply("/moved", "x")
        vendor_web.reply(KBAR, "", 302, [("Location", plain.url("/moved"))])
        with pytest.raises(urllib.error.URLError) as info:
            get_kbar()
        assert not isinstance(info.value, urllib.error.HTTPError)
        assert plain.received == []


@pytest.mark.parametrize("status, reason, elsewhere", [
    (307, "Temporary Redirect", False),
    (308, "Permanent Redirect", False),
    (307, "Temporary Redirect", True),
    (308, "Permanent Redirect", True),
])
def test_a_redirect_that_keeps_the_post_is_not_followed(logged_in, vendor_web, test_ca,
                                                         status, reason, elsewhere):
    cert, key = test_ca.server
    with VendorWebPeer(port=0, certfile=cert, keyfile=key) as other:
        location = other.url("/moved") if elsewhere else "/moved"
        vendor_web.reply(KBAR, "go elsewhere", status, [("Location", location)])
        vendor_web.reply("/moved", "x")
        other.reply("/moved", "x")
        with pytest.raises(urllib.error.HTTPError) as info:
            get_kbar()
        assert other.received == []
    error = info.value
    assert (error.code, error.reason, error.url) == (status, reason,
                                                     "https://127.0.0.1:8443" + KBAR)
    assert error.headers["Location"] == location
    assert error.read() == b"go elsewhere"
    error.close()
    assert [(r.method, r.path) for r in vendor_web.received] == [("POST", KBAR)]


@pytest.mark.parametrize("status", [307, 308])
def test_a_redirect_that_keeps_a_get_is_followed(logged_in, vendor_web, status):
    vendor_web.reply(KBAR, "", 303, [("Location", "/a")])
    vendor_web.reply("/a", "", status, [("Location", "/b")])
    vendor_web.reply("/b", "done")
    assert get_kbar() == ["done"]
    assert [(r.method, r.path) for r in vendor_web.received] == [
        ("POST", KBAR), ("GET", "/a"), ("GET", "/b")]


@pytest.mark.parametrize("status, reason, headers", [
    (500, "Internal Server Error", ()),
    (404, "Not Found", ()),
    (302, "Found", [("Location", KBAR)]),  # a redirect loop
    (304, "Not Modified", ()),
])
def test_status_not_a_success_is_an_http_error(logged_in, vendor_web, status, reason, headers):
    vendor_web.reply(KBAR, "server said no", status, headers)
    with pytest.raises(urllib.error.HTTPError) as info:
        get_kbar()
    error = info.value
    assert (error.code, error.reason) == (status, reason)
    assert error.url == "https://127.0.0.1:8443" + KBAR
    if status not in (302, 304):  # no body to a 304; a redirect's is not kept
        assert error.headers["Content-Length"] == "14"
        assert error.read() == b"server said no"
    error.close()


def test_connection_refused(logged_in, monkeypatch):
    monkeypatch.setenv("TAV_VENDOR_HOST", "127.0.0.1:1")
    with pytest.raises(urllib.error.URLError) as info:
        get_kbar()
    assert isinstance(info.value.reason, ConnectionRefusedError)


def test_unknown_host(logged_in, monkeypatch):
    monkeypatch.setenv("TAV_VENDOR_HOST", "no-such-host.invalid")
    with pytest.raises(urllib.error.URLError):
        get_kbar()


def test_empty_reply(logged_in, vendor_web):
    vendor_web.reply(KBAR, b"")
    assert get_kbar() == [""]


# -- Ctrl-C ----------------------------------------------------------------------

def test_ctrl_c_stops_a_waiting_request(logged_in, test_ca):
    with socket.socket() as silent:  # accepts connections into its backlog, never answers
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, SITE]),
                   TAV_VENDOR_HOST=f"127.0.0.1:{silent.getsockname()[1]}",
                   SSL_CERT_FILE=test_ca.ca_file)
        code = ("import TavGetKBar\nprint('waiting', flush=True)\n"
                "TavGetKBar.GetKBar('1', 'TXF', 'F', '0')\n")
        child = subprocess.Popen([sys.executable, "-c", code], env=env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert child.stdout.readline() == "waiting\n"
            assert logged_in.wait_for(1)
            time.sleep(0.5)
            assert child.poll() is None
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=10)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
    assert child.returncode == -signal.SIGINT  # how Python ends on an uncaught KeyboardInterrupt
    assert err.rstrip().endswith("KeyboardInterrupt")
