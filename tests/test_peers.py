import os
import socket
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

from peers.process import find_processes, running_process
from peers.udp import UdpPeer, exchange
from peers.web import FormHttpPeer

NO_TASKS = "INFO: No tasks are running which match the specified criteria."


def sh(command):
    return subprocess.run(["/bin/sh", "-c", command], capture_output=True)


@pytest.mark.parametrize("command, status, shows", [
    ('tasklist /FI "IMAGENAME eq Tavrin.exe" /SVC', 0, "Tavrin.exe"),
    ('tasklist /FI "IMAGENAME eq tAVRIN.EXE" /SVC', 0, "Tavrin.exe"),
    ("tasklist", 0, "Tavrin.exe"),
    ("tasklist | findstr Tavrin", 0, "Tavrin.exe"),
    ("tasklist | findstr /I TAVRIN", 0, "Tavrin.exe"),
    ("tasklist | findstr TAVRIN", 1, None),
])
def test_listing_shows_a_running_application(tavrin_process, command, status, shows):
    result = sh(command)
    assert result.returncode == status, result.stderr
    out = result.stdout.decode("big5")
    if shows:
        row = next(line for line in out.splitlines() if shows in line)
        assert row.split()[:2] == [shows, str(tavrin_process.pid)]


@pytest.mark.parametrize("command, status, out", [
    ('tasklist /FI "IMAGENAME eq Tavrin.exe" /SVC', 0, NO_TASKS + "\n"),
    ("tasklist | findstr Tavrin", 1, ""),
    ("tasklist /X", 1, ""),
    ('tasklist /FI "PID gt 1"', 1, ""),
])
def test_listing_without_the_application(no_tavrin, command, status, out):
    with running_process("Tavrin.exe"):
        pass
    result = sh(command)
    assert (result.returncode, result.stdout.decode()) == (status, out)


def test_listing_layout():
    lines = sh("tasklist").stdout.decode().splitlines()
    assert lines[0] == ""
    assert lines[1].split() == ["Image", "Name", "PID", "Session", "Name",
                                "Session#", "Mem", "Usage"]
    assert [len(col) for col in lines[2].split()] == [25, 8, 16, 11, 12]
    assert all(line.endswith(" K") for line in lines[3:])


def test_udp_peer_answers_exactly_and_records():
    with UdpPeer(0, handler=lambda data: [data.upper()]) as peer:
        peer.answer("第一", "over")
        peer.answer()
        assert exchange(peer.port, "a", listed=True) == ["第一".encode(), b"over"]
        with pytest.raises(TimeoutError):
            exchange(peer.port, "b", timeout=0.3)
        assert exchange(peer.port, "c") == [b"C"]
        peer.silent = True
        with pytest.raises(TimeoutError):
            exchange(peer.port, "d", timeout=0.3)
        assert peer.wait_for(4)
        assert peer.received == [b"a", b"b", b"c", b"d"]


def test_command_port_keeps_an_order_book(tavrin):
    tavrin.reference_prices["TXF"] = 17000

    def ask(text, listed=False):
        return [d.decode() for d in exchange(5656, text, listed)]

    assert ask("Cap_Future TXF B 17000 2 ROD LMT 0") == ["1001"]
    assert ask("Cap_Future TXF S 17500 1 ROD LMT 0 x") == ["1002"]
    assert ask("Cap_Future TXF S 0 1 IOC MKT 1") == ["1003"]
    assert ask("Cap_Future All", listed=True) == [
        "1001,Cap_Future,TXF,B,17000,2,ROD,LMT,完成",
        "1001,Cap_Future,TXF,B,17000,2,成交",
        "1002,Cap_Future,TXF,S,17500,1,ROD,LMT,委託",
        "1003,Cap_Future,TXF,S,0,1,IOC,MKT,完成",
        "1003,Cap_Future,TXF,S,17000,1,成交",
        "over"]
    assert ask("Cap_Future-TXF", listed=True) == ["TXF,B,1", "over"]
    assert ask("Cap_Future Delete 1002") == ["Delete OK"]
    assert ask("Cap_Future Delete 1002") == ["order not live"]
    assert ask("Cap_Future 1002", listed=True) == [
        "1002,Cap_Future,TXF,S,17500,1,ROD,LMT,已刪單", "over"]
    assert ask("Other All", listed=True) == ["over"]
    assert ask("get_status") == ["1,user@example.com,secret"]


class _Failing(FormHttpPeer):
    def handle(self, request):
        if request.path == "/boom":
            raise RuntimeError("boom")
        return super().handle(request)


def _post(peer, path):
    try:
        with urllib.request.urlopen(peer.url(path), b"a=1", timeout=10) as reply:
            return reply.status, reply.read(), reply.headers.get_all("Content-Type")
    except urllib.error.HTTPError as error:
        with error:
            return error.code, error.read(), error.headers.get_all("Content-Type")


def test_form_http_peer_answers_once_then_replies_then_handles(capfd):
    with _Failing(0) as peer:
        peer.content_type = "text/plain"
        peer.reply("/p", "set")
        peer.answer("/p", "first", 201)
        peer.answer("/p", b"second", 202, [("Content-Type", "text/csv")])
        assert [_post(peer, "/p") for _ in range(3)] == [
            (201, b"first", ["text/plain"]), (202, b"second", ["text/csv"]),
            (200, b"set", ["text/plain"])]
        assert _post(peer, "/boom") == (500, b"", ["text/plain"])
        assert _post(peer, "/other") == (404, b"not found", ["text/plain"])
        assert [r.path for r in peer.requests()] == ["/p"] * 3 + ["/boom", "/other"]
        assert peer.requests("/boom")[0].headers["content-TYPE"] == \
            "application/x-www-form-urlencoded"
        peer.answer("/p", "dropped")
        peer.clear()
        assert _post(peer, "/p") == (404, b"not found", ["text/plain"])
    assert capfd.readouterr().err == "_Failing: RuntimeError('boom') on POST /boom\n"


@pytest.mark.parametrize("kind, port, line", [
    (socket.SOCK_DGRAM, 5656, "Tavrin.exe stand-in cannot start: "
                              "udp 127.0.0.1:5656: Address already in use"),
    (socket.SOCK_STREAM, 17790, "Tavrin.exe stand-in cannot start: "
                                "tcp 127.0.0.1:17790: Address already in use"),
    (socket.SOCK_STREAM, 8880, "back-test service stand-in cannot start: "
                               "tcp 127.0.0.1:8880: Address already in use"),
])
def test_launcher_reports_a_taken_port_in_one_line(kind, port, line):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with socket.socket(socket.AF_INET, kind) as taken:
        if kind == socket.SOCK_STREAM:
            # Past connections of earlier tests may linger on the port.
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", port))
        if kind == socket.SOCK_STREAM:
            taken.listen()
        run = subprocess.run([sys.executable, "-m", "peers", "run", "--", "true"],
                             cwd=root, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    said = [s for s in run.stderr.splitlines() if " stand-in listening: " not in s]
    assert said == [line]
    assert not find_processes("Tavrin.exe") and not find_processes("Simbrook.exe")
