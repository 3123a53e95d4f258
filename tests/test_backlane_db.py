import gc
import hashlib
import http.client
import inspect
import os
import socket
import subprocess
import sys
import urllib.error

import pytest

import backlane_db as db
from peers.backtest_service import BacktestServicePeer, digest

LOGIN = "/backLane/login.php"
UPLOAD = "/backLane/Insert_db.php"
TICK = "/backLane/gettick.php"
TRADE = ["TXF", "20240102", "090000", "17000", "B", "1", "20240102", "131500",
         "17100", "34", "50", "p 1/é"]
TRADE_BODY = ("item=TXF&odate=20240102&otime=090000&oprice=17000&bors=B&number=1"
              "&cdate=20240102&ctime=131500&cprice=17100&tax=34&fee=50&pid=p+1%2F%C3%A9")


def login_body(account, password):
    return f"account={account}&pwd={hashlib.sha512(password.encode()).hexdigest()}".encode()


@pytest.fixture(autouse=True)
def logged_out():
    for name in ("db_path", "_host", "_account", "_pwd"):
        setattr(db, name, "")
    yield
    for name in ("db_path", "_host", "_account", "_pwd"):
        setattr(db, name, "")


@pytest.fixture
def service(backtest_service):
    return backtest_service


@pytest.fixture
def logged_in(service, capsys):
    db.login("demo", "demo-password", service.host)
    assert capsys.readouterr().out == "login success\n"
    service.clear()
    return service


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_module_body():
    names = [n for n, v in vars(db).items() if callable(v) and not isinstance(v, type)]
    assert names == ["create_db", "insert", "insert_to_client_db", "insert_to_server_db",
                     "set_db_path", "login", "_check", "gettick"]
    assert not [v for v in vars(db).values() if isinstance(v, type)]


@pytest.mark.parametrize("reply, printed, code", [
    ("0", "login success", 0), ("1", "login success", 1), (" 7\r\n", "login success", 7),
    ("-1", "fail to login", -1), ("\t-2 \n", "fail to login", -2),
])
def test_login_codes(service, capsys, reply, printed, code):
    service.answer(LOGIN, reply)
    assert db.login("trader", "pass word", service.host) is None
    assert capsys.readouterr().out == printed + "\n"
    service.answer(LOGIN, reply)
    result = db._check()
    assert (result, type(result)) == (code, int)
    assert [(r.path, r.body) for r in service.received] == [
        (LOGIN, login_body("trader", "pass word"))] * 2
    assert (db._host, db._account, db._pwd) == (
        service.host, "trader", hashlib.sha512(b"pass word").hexdigest())


def test_login_against_the_service_accounts(service, capsys):
    db.login("demo", "demo-password", service.host)
    db.login("demo", "wrong", service.host)
    db.login("nobody", "demo-password", service.host)
    assert capsys.readouterr().out == "login success\nfail to login\nfail to login\n"
    assert db._check() == -2


@pytest.mark.parametrize("reply", ["", "ok", "1.5", "1 2"])
def test_login_reply_not_an_integer(service, capsys, reply):
    service.answer(LOGIN, reply)
    with pytest.raises(ValueError, match="invalid literal for int"):
        db.login("trader", "pw", service.host)
    assert (db._host, db._account, db._pwd) == (service.host, "trader", digest("pw"))
    assert capsys.readouterr().out == ""
    service.answer(LOGIN, reply)
    with pytest.raises(ValueError):
        db.insert_to_server_db(*TRADE)
    service.answer(LOGIN, reply)
    gen = db.gettick(service.host, "F", "20240102", "TXF", "TXF")
    with pytest.raises(ValueError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)
    assert [r.path for r in service.received] == [LOGIN] * 3


def test_login_with_an_empty_host(service):
    with pytest.raises(urllib.error.URLError, match="no host given"):
        db.login("trader", "pw", "")
    assert (db._host, db._account, db._pwd) == ("", "trader", digest("pw"))
    assert db._check() == -4
    assert service.received == []


def test_a_password_that_is_not_text_changes_nothing(logged_in):
    with pytest.raises(TypeError):
        db.login("other", 1234, "127.0.0.1:1")
    assert (db._host, db._account) == (logged_in.host, "demo")


def test_nothing_is_sent_before_a_login(service, capsys):
    assert db._check() == -4
    assert db.insert_to_server_db(*TRADE) == "-3"
    gen = db.gettick(service.host, "F", "20240102", "TXF", "TXF")
    assert capsys.readouterr().out == "please login first\n"
    assert list(gen) == []
    assert capsys.readouterr().out == "please login first\n"
    assert service.received == []


def test_tick_generator_returns_minus_three_when_refused(logged_in, capsys):
    logged_in.answer(LOGIN, "-1")

    def delegate():
        result = yield from db.gettick(logged_in.host, "F", "20240102", "TXF", "TXF")
        return result

    with pytest.raises(StopIteration) as stop:
        next(delegate())
    assert stop.value.value == "-3"
    assert capsys.readouterr().out == "please login first\n"
    assert [r.path for r in logged_in.received] == [LOGIN]


def test_upload_after_login(logged_in, capsys):
    logged_in.answer(UPLOAD, "saved\r\n")
    assert db.insert_to_server_db(*TRADE) == "saved\r\n"
    assert db.insert_to_server_db(*TRADE[:11], pid="p2") == "1"
    assert [(r.path, r.body) for r in logged_in.received] == [
        (LOGIN, login_body("demo", "demo-password")),
        (UPLOAD, (TRADE_BODY + "&id=demo").encode()),
        (LOGIN, login_body("demo", "demo-password")),
        (UPLOAD, TRADE_BODY.replace("p+1%2F%C3%A9", "p2").encode() + b"&id=demo"),
    ]
    assert logged_in.rows[-1]["pid"] == "p2"
    assert capsys.readouterr().out == ""


def test_upload_refused_by_the_check(logged_in, capsys):
    logged_in.answer(LOGIN, "-1")
    assert db.insert_to_server_db(*TRADE) == "-3"
    assert capsys.readouterr().out == "please login first\n"
    assert [r.path for r in logged_in.received] == [LOGIN]
    assert logged_in.rows == []


def test_globals_are_read_at_each_call(logged_in, capsys):
    db._host = ""
    assert db.insert_to_server_db(*TRADE) == "-3"
    db._host = logged_in.host
    db._account = "someone"
    logged_in.answer(LOGIN, "0")
    db.insert_to_server_db(*TRADE)
    assert logged_in.received[-2].body.startswith(b"account=someone&pwd=")
    assert logged_in.received[-1].body.endswith(b"&id=someone")


def test_tick_check_at_the_login_host_and_download_from_another(logged_in, capsys):
    with BacktestServicePeer(0) as other:
        other.answer(TICK, "a,1\r\nb,2\n")
        gen = db.gettick(other.host, "F", "2024/01/02", "期貨", "TXF")
        assert logged_in.received == [] and other.received == []
        assert inspect.isgenerator(gen)
        assert next(gen) == "a,1\r"
        assert [r.path for r in logged_in.received] == [LOGIN]
        assert [(r.path, r.body) for r in other.received] == [
            (TICK, b"kind=F&date=2024%2F01%2F02&table=%E6%9C%9F%E8%B2%A8&product=TXF")]
        assert list(gen) == ["b,2", ""]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("reply, lines", [
    ("", [""]), ("one", ["one"]), ("x\n\ny\n", ["x", "", "y", ""]),
    (" a \r\n b\t", [" a \r", " b\t"]),
])
def test_tick_lines_split_at_line_feeds_only(logged_in, reply, lines):
    logged_in.answer(TICK, reply)
    assert list(db.gettick(product="p", table="t", date="d", kind="F",
                           host=logged_in.host)) == lines


def test_default_tick_text(logged_in):
    lines = list(db.gettick(logged_in.host, "F", "20240102", "TXF", "TXF"))
    assert len(lines) == 6 and lines[-1] == ""
    assert all(line.startswith("20240102,") and line.count(",") == 4 for line in lines[:-1])


def test_tick_generator_never_iterated_sends_nothing(logged_in, capsys):
    gc.collect()  # the generators' native type outlives any collection
    gen = db.gettick(logged_in.host, "F", "d", "t", "p")
    gen.close()
    del gen
    assert logged_in.received == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("host, error", [
    (lambda peer: f"127.0.0.1:{closed_port()}", urllib.error.URLError),
    (lambda peer: "", urllib.error.URLError),
    (lambda peer: peer.host + "/missing?", urllib.error.HTTPError),
])
def test_tick_download_errors_end_the_generator(logged_in, host, error):
    gen = db.gettick(host(logged_in), "F", "d", "t", "p")
    with pytest.raises(error):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


def test_tick_reply_not_utf8(logged_in):
    logged_in.answer(TICK, b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        list(db.gettick(logged_in.host, "F", "d", "t", "p"))


def test_upload_http_error_reaches_the_script(logged_in):
    logged_in.answer(UPLOAD, "oops", status=500)
    with pytest.raises(urllib.error.HTTPError) as caught:
        db.insert_to_server_db(*TRADE)
    assert caught.value.code == 500


@pytest.mark.parametrize("host, message", [
    ("{host}\x00x", "nonnumeric port: '{port}\x00x'"),
    ("{host}\r\nX: y", "nonnumeric port: ' y'"),
    ("127.0.0.1\x00:{port}",
     r"URL can't contain control characters. '127.0.0.1\x00' (found at least '\x00')"),
    ("127.0.0.1\t:{port}",
     r"URL can't contain control characters. '127.0.0.1\t' (found at least '\t')"),
    ("{host}/a b",
     "URL can't contain control characters. '/a b/backLane/login.php' (found at least ' ')"),
    ("{host}/\x7f",
     r"URL can't contain control characters. '/\x7f/backLane/login.php' (found at least '\x7f')"),
    # blanks after a port number, which Python's client would drop
    ("{host} ", "URL can't contain control characters. "
                "'http://127.0.0.1:{port} /backLane/login.php' (found at least ' ')"),
])
def test_control_characters_in_the_host_are_refused_before_sending(service, capsys, host,
                                                                   message):
    port = service.host.rpartition(":")[2]
    with pytest.raises(http.client.InvalidURL) as info:
        db.login("demo", "demo-password", host.format(host=service.host, port=port))
    assert str(info.value) == message.format(port=port)
    assert service.received == []
    assert capsys.readouterr().out == ""


# A child interpreter that reads a reply of `size` bytes and prints the growth
# of its peak resident memory over the call, in bytes.
PEAK_CHILD = """
import resource, sys
import backlane_db as db
db.login("demo", "demo-password", sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
text = db.insert_to_server_db(*["x"] * 12)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert text == "y" * int(sys.argv[2])
print((after - before) * 1024)
"""


def test_a_large_reply_is_held_once(service):
    size = 96 << 20
    service.answer(UPLOAD, b"y" * size)
    # Python's debug allocator fills what it hands out, so the child goes
    # without it.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONMALLOC"}
    child = subprocess.run([sys.executable, "-c", PEAK_CHILD, service.host, str(size)],
                           env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert int(child.stdout.split()[-1]) < 1.5 * size  # twice the size when held twice
