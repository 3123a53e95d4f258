"""The form POST under the vendor web calls: body encoding, headers, TLS
verification, redirects, HTTP errors and Ctrl-C."""
import contextlib
import http.client
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

import Backlane
import TavGetKBar
from peers import SITE
from peers.certs import make_test_ca
from peers.vendor_web import VendorWebPeer
from peers.web import FormHttpPeer, RawHttpPeer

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


def outcome(call):
    """What a call gives, comparable between the module and urllib: the text,
    or the error (an HTTPError with its status and body, a URLError by its
    type only, since the two clients word their reasons differently)."""
    try:
        return call()
    except urllib.error.HTTPError as error:
        with error:
            return ("HTTPError", error.code, error.read())
    except urllib.error.URLError:
        return "URLError"
    except http.client.HTTPException as error:
        return (type(error).__name__, str(error))


def urllib_outcome(url):
    def call():
        with urllib.request.urlopen(url, data=b"date=d&table=t&product=p") as reply:
            return reply.read().decode()
    return outcome(call)


@pytest.fixture
def tls_peer(test_ca, monkeypatch):
    """Serves a certificate of the test authority made for a case on a free
    port, as the vendor host; yields (peer, host) for urllib's URL."""
    made = []

    def serve(names, common_name, host="127.0.0.1"):
        cert, key = test_ca.server_cert(names, stem=f"case{len(made)}", common_name=common_name)
        peer = RawHttpPeer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", certfile=cert,
                           keyfile=key).start()
        made.append(peer)
        monkeypatch.setenv("TAV_VENDOR_HOST", f"{host}:{peer.port}")
        return peer
    yield serve
    for peer in made:
        peer.stop()


@pytest.mark.parametrize("names, common_name, host, accepted", [
    ("", "127.0.0.1", "127.0.0.1", False),  # the address as the common name only
    ("DNS:localhost", "127.0.0.1", "127.0.0.1", False),
    ("DNS:127.0.0.1", "x", "127.0.0.1", False),  # the address as a name
    ("IP:127.0.0.2", "127.0.0.1", "127.0.0.1", False),
    ("IP:127.0.0.1", "x", "127.0.0.1", True),
    ("", "localhost", "localhost", True),  # a name without names: its common name
    ("IP:127.0.0.1", "localhost", "localhost", True),  # no DNS name, so the common name
    ("DNS:other.test", "localhost", "localhost", False),
])
def test_certificate_matched_to_the_host_as_ssl_does(logged_in, tls_peer, test_ca, monkeypatch,
                                                     names, common_name, host, accepted):
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    peer = tls_peer(names, common_name, host)
    url = f"https://{host}:{peer.port}{KBAR}"
    if accepted:
        assert get_kbar() == ["ok"]
        assert urllib_outcome(url) == "ok"
        # the host name in the handshake, an address never, as ssl sends them
        assert peer.server_names[0] == peer.server_names[1] == (None if host[0].isdigit() else host)
        return
    with pytest.raises(urllib.error.URLError) as module:
        get_kbar()
    with pytest.raises(urllib.error.URLError) as stdlib:
        urllib.request.urlopen(url, data=b"")
    assert not isinstance(module.value, urllib.error.HTTPError)
    # the same verification failure of OpenSSL, worded by each client
    assert stdlib.value.reason.verify_message.split(",")[0].lower() in str(module.value.reason).lower()
    assert peer.received == []


@pytest.mark.parametrize("cert_file, cert_dir, accepted", [
    ("missing", "authority", True),
    ("not a certificate", "authority", True),
    ("missing", "empty", False),
    ("authority", "missing", True),
])
def test_authorities_from_the_environment_as_ssl_reads_them(logged_in, vendor_web, test_ca,
                                                            tmp_path, monkeypatch, cert_file,
                                                            cert_dir, accepted):
    authority = tmp_path / "authority"
    authority.mkdir()
    (authority / "ca.pem").write_bytes(pathlib.Path(test_ca.ca_file).read_bytes())
    subprocess.run(["openssl", "rehash", str(authority)], check=True, capture_output=True)
    (tmp_path / "empty").mkdir()
    (tmp_path / "not a certificate").write_text("not a certificate\n")
    files = {"authority": test_ca.ca_file, "missing": str(tmp_path / "missing"),
             "not a certificate": str(tmp_path / "not a certificate")}
    monkeypatch.setenv("SSL_CERT_FILE", files[cert_file])
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path / cert_dir))
    vendor_web.reply(KBAR, "ok")
    expected = "ok" if accepted else "URLError"
    assert urllib_outcome(vendor_web.url(KBAR)) == expected
    assert outcome(lambda: "".join(get_kbar())) == expected


# -- replies as urllib reads them ---------------------------------------------

TICK = "/backLane/gettick.php"


def sized(body=b"hello", head=b"", status=b"200 OK"):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\n" % len(body) + head +
            b"\r\n" + body)


def chunked(trailers=b"", body=b"hello", status=b"200 OK"):
    chunk = b"%x\r\n%s\r\n" % (len(body), body) if body else b""
    return (b"HTTP/1.1 " + status + b"\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
            b"0\r\n" + trailers + b"\r\n")


def headers(count):
    return b"".join(b"X-%d: 1\r\n" % i for i in range(count))


def long_line(size):
    """A header line of `size` bytes, its line end included."""
    return b"X: " + b"a" * (size - 5) + b"\r\n"


def too_long(kind):
    return ("LineTooLong", f"got more than 65536 bytes when reading {kind}")


TOO_MANY = ("HTTPException", "got more than 100 headers")
SAME = None  # urllib gives what the module gives


@pytest.mark.parametrize("raw, expected, by_urllib", [
    pytest.param(chunked(b"HTTP/1: 1\r\n"), "hello", SAME, id="trailer named HTTP/1"),
    pytest.param(chunked(b"HTTP/1.1 200 OK\r\n"), "hello", SAME, id="trailer as a status line"),
    pytest.param(chunked(b"HTTP/1.1 500 No\r\n", body=b""), "", SAME,
                 id="status-line trailer, empty body"),
    pytest.param(chunked(b"X-A: 1\r\nContent-Length: 99\r\n:odd\r\n"), "hello", SAME,
                 id="odd trailers"),
    pytest.param(chunked(long_line(20000)), "hello", SAME, id="long trailer"),
    pytest.param(chunked(b"HTTP/1.1 200 OK\r\n", status=b"500 No"),
                 ("HTTPError", 500, b"hello"), SAME, id="error reply with a status-line trailer"),
    pytest.param(b"HTTP/1.1 100 Continue\r\n\r\n" + sized(), "hello", SAME, id="100 Continue"),
    pytest.param(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX: 1\r\n\r\n" +
                 sized(b"HTTP/1.1 200 OK\r\n"), "HTTP/1.1 200 OK\r\n", SAME,
                 id="two 1xx, a status line in the body"),
    pytest.param(b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + sized(), "hello",
                 ("HTTPError", 103, b""), id="103 before the reply"),  # urllib skips 100 only
    pytest.param(sized(head=b"X-A: 1\r\n  continued\r\n"), "hello", SAME, id="continuation line"),
    pytest.param(sized(head=b"Content-Length: 5\r\n"), "hello", SAME, id="same length twice"),
    pytest.param(sized(head=b"Content-Length: 3\r\n"), "URLError", "hello",
                 id="conflicting lengths"),  # urllib takes the first
    pytest.param(sized(head=b"Content-Length: 5, 3\r\n"), "URLError", "hello",
                 id="conflicting length list"),  # urllib reads to the end
    pytest.param(sized(head=long_line(65536)), "hello", SAME, id="header line at the limit"),
    pytest.param(sized(head=long_line(65537)), too_long("header line"), SAME,
                 id="header line over the limit"),
    pytest.param(sized(head=long_line(110000)), too_long("header line"), SAME,
                 id="header line over libcurl's limit"),
    pytest.param(sized(status=b"200 " + b"O" * 70000), too_long("status line"), SAME,
                 id="status line over the limit"),
    pytest.param(sized(head=headers(98)), "hello", SAME, id="99 headers"),
    pytest.param(sized(head=headers(99)), TOO_MANY, SAME, id="100 headers"),
    pytest.param(b"HTTP/1.1 100 Continue\r\n" + headers(100) + b"\r\n" + sized(), TOO_MANY, SAME,
                 id="too many headers in a 1xx"),
    pytest.param(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + b"e" * 70000 +
                 b"\r\nhello\r\n0\r\n\r\n", too_long("chunk size"), SAME, id="chunk size line"),
])
def test_raw_replies_read_as_urllib_reads_them(monkeypatch, raw, expected, by_urllib):
    with RawHttpPeer(raw) as peer:
        monkeypatch.setenv("BACKLANE_TICK_HOST", peer.host)
        assert outcome(lambda: Backlane.gettick("d", "t", "p")) == expected
        assert urllib_outcome(peer.url(TICK)) == (expected if by_urllib is SAME else by_urllib)


def test_a_chunked_reply_a_byte_at_a_time(monkeypatch):
    raw = (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"3;x=y\r\nhel\r\nA\r\nlo, world\n\r\n1\r\n!\r\n0\r\nHTTP/1.1 200 OK\r\n\r\n")
    with RawHttpPeer(raw, byte_by_byte=True) as peer:
        monkeypatch.setenv("BACKLANE_TICK_HOST", peer.host)
        assert Backlane.gettick("d", "t", "p") == "hello, world\n!"
        assert urllib_outcome(peer.url(TICK)) == "hello, world\n!"


def _relay(source, target):
    try:
        while data := source.recv(65536):
            target.sendall(data)
    except OSError:
        pass
    finally:
        with contextlib.suppress(OSError):
            target.shutdown(socket.SHUT_WR)


def _tunnel(client, upstream):
    with client, upstream:
        back = threading.Thread(target=_relay, args=(upstream, client), daemon=True)
        back.start()
        _relay(client, upstream)
        back.join()


@pytest.fixture
def connect_proxy(monkeypatch):
    """A tunnelling proxy on loopback as https_proxy, whose answer to CONNECT
    carries a header of its own; yields the request lines it received."""
    received = []
    tunnels = []
    stopping = threading.Event()
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.05)

    def serve():
        while not stopping.is_set():
            try:
                client, _ = listener.accept()
            except TimeoutError:
                continue
            client.settimeout(None)
            head = b""
            while b"\r\n\r\n" not in head:
                head += client.recv(4096)
            received.append(head.split(b"\r\n")[0])
            host, port = head.split()[1].decode().rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            client.sendall(b"HTTP/1.1 200 Connection established\r\nX-Proxy: 1\r\n\r\n")
            tunnels.append(threading.Thread(target=_tunnel, args=(client, upstream), daemon=True))
            tunnels[-1].start()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    monkeypatch.setenv("https_proxy", f"http://127.0.0.1:{listener.getsockname()[1]}")
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    yield received
    stopping.set()
    thread.join()
    listener.close()
    for tunnel in tunnels:
        tunnel.join()


def test_a_chunked_reply_through_a_tunnelling_proxy(logged_in, test_ca, connect_proxy,
                                                     monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    cert, key = test_ca.server
    with RawHttpPeer(chunked(b"X: 1\r\n"), certfile=cert, keyfile=key) as peer:
        monkeypatch.setenv("TAV_VENDOR_HOST", f"localhost:{peer.port}")
        assert get_kbar() == ["hello"]
    assert connect_proxy == [f"CONNECT localhost:{peer.port} HTTP/1.1".encode()]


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


@pytest.mark.parametrize("credentials", ["user:secret", "user", ":secret"])
def test_a_redirect_with_credentials_is_refused(logged_in, vendor_web, test_ca, monkeypatch,
                                                credentials):
    cert, key = test_ca.server
    with VendorWebPeer(port=0, certfile=cert, keyfile=key) as other:
        other.reply("/moved", "x")
        location = f"https://{credentials}@127.0.0.1:{other.port}/moved"
        vendor_web.reply(KBAR, "", 302, [("Location", location)])
        stdlib = urllib_outcome(vendor_web.url(KBAR))
        assert outcome(lambda: "".join(get_kbar())) == stdlib
        assert other.received == []
    assert stdlib != "x"
    assert [r.path for r in vendor_web.received] == [KBAR, KBAR]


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
