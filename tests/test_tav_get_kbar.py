import hashlib
import inspect
import os
import subprocess
import sys

import pytest

import TavGetKBar
from peers import SITE
from peers.vendor_web import ACCOUNT_EMAIL, ACCOUNT_PASSWORD, LOGIN_PATH

NO_LOGIN = "請先登入或開啟Tavrin\n"
KBAR = "/assets/download/getKbar.php"
KBARM = "/assets/download/getKbarm.php"
INDICATOR = "/assets/download/getIndicator.php"
INDICATORM = "/assets/download/getIndicatorm.php"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sha(text):
    return hashlib.sha512(text.encode()).hexdigest()


@pytest.fixture(autouse=True)
def no_login():
    TavGetKBar._email = ""
    TavGetKBar._passwd = ""
    yield
    TavGetKBar._email = ""
    TavGetKBar._passwd = ""


def stored():
    return TavGetKBar._email, TavGetKBar._passwd


# -- the module --------------------------------------------------------------

def test_module_body():
    import numpy
    from velmora.Tavrin import kbar
    assert TavGetKBar.np is numpy and TavGetKBar.kbar is kbar
    assert stored() == ("", "")
    names = {n for n in dir(TavGetKBar) if not n.startswith("__")}
    assert names == {"np", "kbar", "_email", "_passwd", "Login", "GetStatus",
                     "GetKBar", "GetIndicator", "_GetTAKBar", "GetTAKBar", "_CreateData",
                     "_DownloadTick"}


@pytest.mark.parametrize("block, missing", [
    ("import sys; sys.modules['numpy'] = None", "numpy"),
    ("import sys; sys.path.remove(PEERS)", "velmora"),
])
def test_import_fails_without_numpy_or_kbar(block, missing):
    code = (f"PEERS = {SITE!r}\n{block}\n"
            "try:\n    import TavGetKBar\n"
            "except ImportError as e:\n    print(type(e).__name__, e.name)\n"
            "import sys; print('TavGetKBar' in sys.modules)\n")
    env = dict(os.environ, PYTHONPATH=SITE)
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=ROOT,
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"ModuleNotFoundError {missing}\nFalse\n"


# -- Login -------------------------------------------------------------------

@pytest.mark.parametrize("reply, result", [
    ("1", "1"),
    ("1,anything,else", "1"),
    (" \r\n1\r\n", "1"),
    ("0", "資料庫異常"),
    ("2", "密碼錯誤"),
    ("3,user", "帳號錯誤"),
    ("6", "登入紀錄失敗，請聯絡客服人員"),
    ("", "-1"),
    ("5", "-1"),
    ("1 ,x", "-1"),
    ("01", "-1"),
])
def test_login_reply_codes(vendor_web, reply, result):
    vendor_web.reply(LOGIN_PATH, reply)
    assert TavGetKBar.Login("a b@c.tw", "密碼") == result
    assert stored() == ("a b@c.tw", sha("密碼"))
    [request] = vendor_web.received
    assert (request.method, request.path) == ("POST", LOGIN_PATH)
    assert request.body == f"email=a+b%40c.tw&passwd={sha('密碼')}&app=Tavrin&ip=+".encode()


@pytest.mark.parametrize("email, password, result", [
    (ACCOUNT_EMAIL, ACCOUNT_PASSWORD, "1"),
    (ACCOUNT_EMAIL, "wrong", "密碼錯誤"),
    ("nobody@example.com", ACCOUNT_PASSWORD, "帳號錯誤"),
])
def test_login_against_the_service(vendor_web, email, password, result):
    assert TavGetKBar.Login(passwd=password, email=email) == result


@pytest.mark.parametrize("password, error", [
    (b"secret", TypeError), (None, TypeError), ("\udc80", UnicodeEncodeError)])
def test_login_refuses_a_password_that_is_not_text(vendor_web, password, error):
    TavGetKBar._email = "kept"
    with pytest.raises(error):
        TavGetKBar.Login("x@y", password)
    assert stored() == ("kept", "")
    assert vendor_web.received == []


def test_login_keeps_the_globals_when_the_request_fails(vendor_web, monkeypatch):
    monkeypatch.setenv("TAV_VENDOR_HOST", "127.0.0.1:1")
    with pytest.raises(OSError):  # URLError
        TavGetKBar.Login("x@y", "pw")
    assert stored() == ("x@y", sha("pw"))


# -- GetStatus -----------------------------------------------------------------

@pytest.mark.parametrize("reply, email, password", [
    ("1,mail@x,pw", "mail@x", "pw"),
    ("1,mail@x,pw,ignored\n", "mail@x", "pw"),
    (" 1,a, b \r\n", "a", " b"),
    ("1,,", "", ""),
])
def test_status_takes_the_login_of_tavrin(tavrin, vendor_web, capsys, reply, email, password):
    tavrin.status_reply = reply
    assert TavGetKBar.GetStatus() == "1"
    assert stored() == (email, sha(password))
    assert tavrin.received == [b"get_status"]
    assert vendor_web.received == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("reply", ["1", "0", "1,mail", "", "  "])
def test_status_with_fewer_than_three_fields(tavrin, vendor_web, capsys, reply):
    TavGetKBar.Login(ACCOUNT_EMAIL, ACCOUNT_PASSWORD)
    vendor_web.clear()
    tavrin.status_reply = reply
    assert TavGetKBar.GetStatus() == "-1"
    assert capsys.readouterr().out == NO_LOGIN
    assert vendor_web.received == []
    assert stored() == (ACCOUNT_EMAIL, sha(ACCOUNT_PASSWORD))


@pytest.mark.parametrize("reply", ["0,mail,pw", "1 ,mail,pw", "yes,mail,pw", b"\xff,a,b"])
def test_status_fallback_without_a_login(tavrin, vendor_web, capsys, reply):
    tavrin.answer(reply)
    assert TavGetKBar.GetStatus() == "-1"
    assert capsys.readouterr().out == NO_LOGIN
    assert vendor_web.received == []


@pytest.mark.parametrize("login_reply, result", [("1", "1"), ("2", "密碼錯誤"), ("", "-1")])
def test_status_fallback_repeats_the_stored_login(tavrin, vendor_web, capsys,
                                                   login_reply, result):
    TavGetKBar._email, TavGetKBar._passwd = "me@x", "d" * 128
    tavrin.status_reply = "0,mail,pw"
    vendor_web.reply(LOGIN_PATH, login_reply)
    assert TavGetKBar.GetStatus() == result
    [request] = vendor_web.received
    assert request.body == b"email=me%40x&passwd=" + b"d" * 128 + b"&app=Tavrin&ip=+"
    assert stored() == ("me@x", "d" * 128)
    assert capsys.readouterr().out == ""


def test_status_with_a_dead_status_port(vendor_web, capsys):
    assert TavGetKBar.GetStatus() == "-1"
    assert capsys.readouterr().out == NO_LOGIN
    TavGetKBar.Login(ACCOUNT_EMAIL, ACCOUNT_PASSWORD)
    vendor_web.clear()
    assert TavGetKBar.GetStatus() == "1"
    assert [r.path for r in vendor_web.received] == [LOGIN_PATH]
    assert capsys.readouterr().out == ""


def test_status_fallback_errors_reach_the_script(monkeypatch):
    TavGetKBar._email, TavGetKBar._passwd = "me@x", "d"
    monkeypatch.setenv("TAV_VENDOR_HOST", "127.0.0.1:1")
    import urllib.error
    with pytest.raises(urllib.error.URLError):
        TavGetKBar.GetStatus()


# -- GetKBar -------------------------------------------------------------------

@pytest.mark.parametrize("reply, lines", [
    ("a,1\r\nb,2\r\n", ["a,1\r", "b,2\r"]),
    ("", [""]),
    ("\n\n x \n\ny\n\n", [" x ", "", "y"]),
    ("一,二", ["一,二"]),
])
def test_kbar_lines(tavrin, vendor_web, reply, lines):
    vendor_web.reply(KBAR, reply)
    assert TavGetKBar.GetKBar("3", "TXF", "F", "0") == lines
    [request] = vendor_web.received
    assert request.body == b"numbers=3&product=TXF&type=F&day_night=0"


def test_kbar_minutes_and_the_default_service(tavrin, vendor_web):
    lines = TavGetKBar.GetKBar(numbers="4", product="TXF", type="F", day_night="0", ktype="M")
    assert [r.path for r in vendor_web.received] == [KBARM]
    assert len(lines) == 4 and all(len(line.split(",")) == 6 for line in lines)


def test_kbar_without_login_sends_nothing(tavrin, vendor_web, capsys):
    tavrin.status_reply = "0"
    assert TavGetKBar.GetKBar("3", "TXF", "F", "0") == "0"
    assert vendor_web.received == []
    assert capsys.readouterr().out == NO_LOGIN


def test_kbar_follows_a_replaced_status_check(vendor_web):
    TavGetKBar.GetStatus, original = (lambda: "1"), TavGetKBar.GetStatus
    try:
        vendor_web.reply(KBAR, "x")
        assert TavGetKBar.GetKBar("1", "TXF", "F", "0") == ["x"]
    finally:
        TavGetKBar.GetStatus = original


@pytest.mark.parametrize("ktype", ["d", "m", "", None])
def test_kbar_other_ktype_is_refused_after_the_status_check(tavrin, vendor_web, ktype):
    with pytest.raises(ValueError, match="unknown url type: ''"):
        TavGetKBar.GetKBar("3", "TXF", "F", "0", ktype)
    assert tavrin.received == [b"get_status"]
    assert vendor_web.received == []


def test_kbar_reply_must_be_utf8(tavrin, vendor_web):
    vendor_web.reply(KBAR, b"ok\xff")
    with pytest.raises(UnicodeDecodeError):
        TavGetKBar.GetKBar("3", "TXF", "F", "0")


@pytest.mark.parametrize("reply", [
    b"a\xc3\xa9\xe5\x8f\xb0\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xef\xbf\xbf\ndone",
    b"\xc0\xaf", b"\xc1\xbf", b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xed\x9f\xbf",
    b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xff",
    b"x\xc3", b"x\xe5\x8f", b"x\xf0\x9f\x98", b"\x80", b"12345678\xe5\x8f\xb0\xbf",
    b"\xc3\xa9" * 9 + b"\xc3",
])
def test_kbar_reply_decoded_as_python_decodes_it(tavrin, vendor_web, reply):
    vendor_web.reply(KBAR, reply)
    try:
        expected = reply.decode("utf-8").strip("\n").split("\n")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            TavGetKBar.GetKBar("3", "TXF", "F", "0")
    else:
        assert TavGetKBar.GetKBar("3", "TXF", "F", "0") == expected


# -- GetIndicator --------------------------------------------------------------

@pytest.mark.parametrize("spar, pars, field, reply, items", [
    ("KD", ("9",), "KD,9", "[1,2],[3,4]", [["1", "2"], ["3", "4"]]),
    ("KD", (), "KD", " [1,2] \n", [["1", "2"]]),
    ("KD", (), "KD", "", [[""]]),
    ("KD", (), "KD", "[[1,2]],  [3]]", [["1", "2"], ["3"]]),
    ("MACD", ("12", "", "9"), "MACD,12,,9", "[1,2]\r\n[3,4]\n[5,6]",
     [["1,2"], ["3,4"], ["5,6"]]),
    ("MACD", (), "MACD", "", [[""]]),
    ("BBANDS", ("20", "2"), "BBANDS,20,2", ",[7,8]\n[9],", [["7,8"], ["9"]]),
    ("SMA", ("5",), "SMA,5", " ,,1,2,3,,\r\n", ["1,2,3"]),
    ("SMA", (), "SMA", "", [""]),
    ("WMA", ("", "", ""), "WMA", "1", ["1"]),
    ("EMA", (), "EMA", "[1]", ["[1]"]),
    ("RSI", ("", "14"), "RSI,,14", "1,2", ["1,2"]),
    ("macd", (), "macd", "[1]\n[2]", []),
    ("MACD,12,26,9", (), "MACD,12,26,9", "[1]\n[2]", []),
    ("", (), "", "1,2", []),
    (",KD,", (), "KD", "[1]", []),
])
def test_indicator_field_and_cutting(tavrin, vendor_web, spar, pars, field, reply, items):
    vendor_web.reply(INDICATOR, reply)
    gen = TavGetKBar.GetIndicator("5", "TXF", "F", "0", "D", spar, *pars)
    assert list(gen) == items
    [request] = vendor_web.received
    fields = "numbers=5&product=TXF&type=F&day_night=0&spar="
    assert request.body.decode() == fields + "".join(
        c if c.isalnum() else "%{:02X}".format(ord(c)) for c in field)


@pytest.mark.parametrize("spar, reply", [
    ("KD", "\u3000[1,二],\x85\t[3,4]\u2029,"),
    ("KD", ",,[1,2]],[[,],\xa0"),
    ("MACD", "\u2003[1,\u3000]\x1c\n\x85[3]\r\n\n[5,6]\u205f"),
    ("BBANDS", "[台,指]\u2028[x]"),
    ("SMA", "\u3000,1,二,\u3000"),
])
def test_indicator_cutting_as_the_str_methods_cut(tavrin, vendor_web, spar, reply):
    vendor_web.reply(INDICATOR, reply)
    text = reply.strip().strip(",")
    if spar == "KD":
        expected = [p.strip().lstrip("[").rstrip("]").split(",") for p in text.split("],")]
    elif spar in ("MACD", "BBANDS"):
        expected = [p.strip().lstrip("[").rstrip("]").split("\n") for p in text.split("\n")]
    else:
        expected = [text]
    assert list(TavGetKBar.GetIndicator("5", "TXF", "F", "0", "D", spar)) == expected


def test_indicator_is_a_generator_that_waits_for_its_first_item(tavrin, vendor_web):
    vendor_web.reply(INDICATORM, "[1]\n[2]")
    gen = TavGetKBar.GetIndicator("5", "TXF", "F", "0", ktype="M", spar="MACD")
    assert inspect.isgenerator(gen)
    assert tavrin.received == [] and vendor_web.received == []
    assert next(gen) == ["1"]
    assert [r.path for r in vendor_web.received] == [INDICATORM]
    assert tavrin.received == [b"get_status"]
    gen.close()
    assert list(gen) == []
    assert len(vendor_web.received) == 1


def test_indicator_default_service_series(tavrin, vendor_web):
    [sma] = TavGetKBar.GetIndicator("7", "TXF", "F", "0", spar="SMA", par1="5")
    assert len(sma.split(",")) == 7
    kd = list(TavGetKBar.GetIndicator("7", "TXF", "F", "0", spar="KD"))
    assert [len(group) for group in kd] == [7, 7]
    macd = list(TavGetKBar.GetIndicator("7", "TXF", "F", "0", spar="MACD", par1="12",
                                        par2="26", par3="9"))
    assert [len(group) for group in macd] == [1, 1, 1]
    assert [len(group[0].split(",")) for group in macd] == [7, 7, 7]


@pytest.mark.parametrize("spar", ["KD", "SMA", "", "other"])
def test_indicator_without_login_hands_out_zero_once(tavrin, vendor_web, capsys, spar):
    tavrin.status_reply = "0,a"
    assert list(TavGetKBar.GetIndicator("5", "TXF", "F", "0", spar=spar)) == ["0"]
    assert vendor_web.received == []
    assert capsys.readouterr().out == NO_LOGIN


@pytest.mark.parametrize("kwargs, error", [
    ({"spar": "SMA", "par1": 5}, TypeError),
    ({"spar": None}, TypeError),
    ({"spar": "SMA", "ktype": "X"}, ValueError),
])
def test_indicator_errors_come_at_the_first_item(tavrin, vendor_web, kwargs, error):
    gen = TavGetKBar.GetIndicator("5", "TXF", "F", "0", **kwargs)
    assert tavrin.received == []
    with pytest.raises(error):
        next(gen)
    assert tavrin.received == [b"get_status"]
    assert vendor_web.received == []
    assert list(gen) == []


EMPTY_SHA512 = ("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e")


@pytest.mark.parametrize("password", ["", "secret", "密碼", "p\U0001F600 w", "a" * 1000])
def test_password_digest(vendor_web, password):
    TavGetKBar.Login("x@y", password)
    digest = TavGetKBar._passwd
    assert type(digest) is str and digest == sha(password)
    assert len(digest) == 128 and set(digest) <= set("0123456789abcdef")
    if password == "":
        assert digest == EMPTY_SHA512
