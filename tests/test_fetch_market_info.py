import hashlib
import os
import subprocess
import sys
import urllib.error

import pytest

import FetchMarketInfo
import TavGetKBar
from peers.vendor_web import (ACCOUNT_EMAIL, ACCOUNT_PASSWORD, LOGIN_PATH,
                              MARKET_INFO_PATH, MARKET_TABLES)

NO_LOGIN = "請先登入或開啟Tavrin\n"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sha(text):
    return hashlib.sha512(text.encode()).hexdigest()


@pytest.fixture(autouse=True)
def no_login():
    for module in (FetchMarketInfo, TavGetKBar):
        module._email, module._passwd = "", ""
    yield
    for module in (FetchMarketInfo, TavGetKBar):
        module._email, module._passwd = "", ""


def stored(module=FetchMarketInfo):
    return module._email, module._passwd


def login_body(email, digest):
    return f"email={email}&passwd={digest}&app=Tavrin&ip=+".encode()


# -- the module ----------------------------------------------------------------

def test_module_body_imports_nothing_outside_the_standard_library():
    # Neither NumPy nor the vendor package is needed, and importing connects
    # and prints nothing.
    code = ("import sys; sys.modules['numpy'] = None\n"
            "import FetchMarketInfo as m\n"
            "print(sorted(n for n in dir(m) if not n.startswith('__')))\n"
            "print(repr(m._email), repr(m._passwd))\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT,
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("['FetchMarketInfo', 'GetStatus', 'Login', '_email', '_passwd']\n"
                          "'' ''\n")


# -- Login ---------------------------------------------------------------------

@pytest.mark.parametrize("reply, result", [
    ("1,x", "1"), (" 2\r\n", "密碼錯誤"), ("6", "登入紀錄失敗，請聯絡客服人員"), ("", "-1")])
def test_login_stores_in_this_module_only(vendor_web, reply, result):
    vendor_web.reply(LOGIN_PATH, reply)
    assert FetchMarketInfo.Login(passwd="密碼", email="a b@c.tw") == result
    assert stored() == ("a b@c.tw", sha("密碼"))
    assert stored(TavGetKBar) == ("", "")
    [request] = vendor_web.received
    assert (request.method, request.path) == ("POST", LOGIN_PATH)
    assert request.body == login_body("a+b%40c.tw", sha("密碼"))


def test_login_refuses_a_password_that_is_not_text(vendor_web):
    with pytest.raises(TypeError):
        FetchMarketInfo.Login("x@y", b"secret")
    assert stored() == ("", "")
    assert vendor_web.received == []


# -- GetStatus -----------------------------------------------------------------

@pytest.mark.parametrize("reply", ["1", " 1 ", "\r\n1\n", "\t1\r\n"])
def test_status_bare_one_is_a_login(tavrin, vendor_web, capsys, reply):
    tavrin.status_reply = reply
    assert FetchMarketInfo.GetStatus() == "1"
    assert tavrin.received == [b"get_status"]
    assert vendor_web.received == []
    assert stored() == ("", "")
    assert capsys.readouterr().out == ""


# Every reply but a bare "1", the login form that TavGetKBar takes over
# included, goes to the fallback: without a stored e-mail the message and
# "-1", and nothing of the reply is stored.
@pytest.mark.parametrize("reply", [
    "1,mail@x,pw", "0", "", "  ", "11", "1 1", "1,", b"\xff", b"1\xff"])
def test_status_other_replies_without_a_login(tavrin, vendor_web, capsys, reply):
    tavrin.answer(reply)
    assert FetchMarketInfo.GetStatus() == "-1"
    assert capsys.readouterr().out == NO_LOGIN
    assert vendor_web.received == []
    assert stored() == ("", "") and stored(TavGetKBar) == ("", "")


@pytest.mark.parametrize("status", ["1,mail@x,pw", "0", ""])
@pytest.mark.parametrize("login_reply, result", [("1", "1"), ("2", "密碼錯誤"), ("9", "-1")])
def test_status_fallback_repeats_the_stored_login(tavrin, vendor_web, capsys, status,
                                                   login_reply, result):
    FetchMarketInfo._email, FetchMarketInfo._passwd = "me@x", "d" * 128
    tavrin.status_reply = status
    vendor_web.reply(LOGIN_PATH, login_reply)
    assert FetchMarketInfo.GetStatus() == result
    [request] = vendor_web.received
    assert request.body == login_body("me%40x", "d" * 128)
    assert stored() == ("me@x", "d" * 128)
    assert capsys.readouterr().out == ""


def test_status_with_a_dead_status_port(vendor_web, capsys):
    assert FetchMarketInfo.GetStatus() == "-1"
    assert capsys.readouterr().out == NO_LOGIN
    assert FetchMarketInfo.Login(ACCOUNT_EMAIL, ACCOUNT_PASSWORD) == "1"
    vendor_web.clear()
    assert FetchMarketInfo.GetStatus() == "1"
    assert [r.path for r in vendor_web.received] == [LOGIN_PATH]
    assert capsys.readouterr().out == ""


def test_status_fallback_errors_reach_the_script(monkeypatch):
    FetchMarketInfo._email, FetchMarketInfo._passwd = "me@x", "d"
    monkeypatch.setenv("TAV_VENDOR_HOST", "127.0.0.1:1")
    with pytest.raises(urllib.error.URLError):
        FetchMarketInfo.GetStatus()


# -- FetchMarketInfo -----------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, body", [
    (("margin", "2330"), {}, b"table=margin&arg1=2330&arg2=&arg3="),
    ((), {"arg3": "x y", "arg1": "", "table": "t"}, b"table=t&arg1=&arg2=&arg3=x+y"),
    (("外資", "1/2", " ", "a,b"), {},
     b"table=%E5%A4%96%E8%B3%87&arg1=1%2F2&arg2=+&arg3=a%2Cb"),
])
def test_fetch_request(tavrin, vendor_web, args, kwargs, body):
    tavrin.status_reply = "1"
    vendor_web.reply(MARKET_INFO_PATH, "a,b")
    assert FetchMarketInfo.FetchMarketInfo(*args, **kwargs) == [["a", "b"]]
    assert tavrin.received == [b"get_status"]
    [request] = vendor_web.received
    assert (request.method, request.path, request.body) == ("POST", MARKET_INFO_PATH, body)


@pytest.mark.parametrize("reply, rows", [
    ("", [[""]]),
    ("\n", [[""]]),
    ("date,net\n2024/05/03,-12", [["date", "net"], ["2024/05/03", "-12"]]),
    ("\n\na,b\n\nc\n\n", [["a", "b"], [""], ["c"]]),
    ("a, b \r\nc,\r\n", [["a", " b \r"], ["c", "\r"]]),
    (" x ", [[" x "]]),
    ("外資,1,,", [["外資", "1", "", ""]]),
])
def test_fetch_rows(tavrin, vendor_web, reply, rows):
    tavrin.status_reply = "1"
    vendor_web.reply(MARKET_INFO_PATH, reply)
    result = FetchMarketInfo.FetchMarketInfo("t", "a")
    assert result == rows
    assert type(result) is list
    assert all(type(row) is list and all(type(f) is str for f in row) for row in result)


@pytest.mark.parametrize("status, login_reply, out", [
    ("1,user@example.com,secret", None, NO_LOGIN),
    ("0", "2", ""),
])
def test_fetch_without_login_sends_nothing(tavrin, vendor_web, capsys, status,
                                           login_reply, out):
    if login_reply is not None:
        vendor_web.reply(LOGIN_PATH, login_reply)
        assert FetchMarketInfo.Login("me@x", "bad") == "密碼錯誤"
        vendor_web.clear()
        vendor_web.reply(LOGIN_PATH, login_reply)
    tavrin.status_reply = status
    assert FetchMarketInfo.FetchMarketInfo("margin", "2330") == "0"
    assert [r.path for r in vendor_web.received] == ([LOGIN_PATH] if login_reply else [])
    assert capsys.readouterr().out == out


def test_fetch_after_login_without_tavrin(vendor_web, capsys):
    assert FetchMarketInfo.Login(ACCOUNT_EMAIL, ACCOUNT_PASSWORD) == "1"
    vendor_web.clear()
    rows = FetchMarketInfo.FetchMarketInfo("institutional", "2024/05/03")
    assert [r.path for r in vendor_web.received] == [LOGIN_PATH, MARKET_INFO_PATH]
    assert vendor_web.received[0].body == login_body("user%40example.com", sha("secret"))
    assert rows[0] == ["date", "investor", "buy", "sell", "net"]
    assert [row[:2] for row in rows[1:]] == [
        ["2024/05/03", "外資及陸資"], ["2024/05/03", "投信"], ["2024/05/03", "自營商"]]
    assert all(int(r[2]) - int(r[3]) == int(r[4]) for r in rows[1:])
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("table, args, width, count", [
    ("institutional", ("2024/05/04",), 5, 3),
    ("margin", ("2330", "7", "2024/05/03"), 4, 7),
    ("margin", ("2330",), 4, 5),
    ("open_interest", ("", "2024/05/03"), 6, 3),
])
def test_fetch_tables_of_the_stand_in(tavrin, vendor_web, table, args, width, count):
    tavrin.status_reply = "1"
    rows = FetchMarketInfo.FetchMarketInfo(table, *args)
    assert table in MARKET_TABLES
    assert len(rows) == 1 + count and {len(row) for row in rows} == {width}
    assert FetchMarketInfo.FetchMarketInfo(table, *args) == rows
    assert FetchMarketInfo.FetchMarketInfo("no such table", "") == [[""]]


@pytest.mark.parametrize("body, status, error", [
    (b"a,\xff", 200, UnicodeDecodeError),
    (b"oops", 500, urllib.error.HTTPError),
])
def test_fetch_errors_reach_the_script(tavrin, vendor_web, body, status, error):
    tavrin.status_reply = "1"
    vendor_web.reply(MARKET_INFO_PATH, body, status)
    with pytest.raises(error):
        FetchMarketInfo.FetchMarketInfo("t", "a")


@pytest.mark.parametrize("enabled", [True, False])
def test_fetch_leaves_the_collector_as_it_was(tavrin, vendor_web, enabled):
    import gc

    tavrin.status_reply = "1"
    vendor_web.reply(MARKET_INFO_PATH, "\n".join(f"{i},x" for i in range(3000)))
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        rows = FetchMarketInfo.FetchMarketInfo("t", "a")
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    assert rows == [[str(i), "x"] for i in range(3000)]
