import os
import stat
import subprocess

import pytest

import SimbrookCommand as module
from peers.process import find_processes
from SimbrookCommand import SimbrookCommand

RULE = "LMT for ROD, MKT for IOC/FOK"
LISTING = 'tasklist /FI "IMAGENAME eq Simbrook.exe" /SVC'


@pytest.fixture
def sim():
    return SimbrookCommand()


def ask(simbrook, call, reply):
    """Run call with the peer answering reply; return (result, request)."""
    simbrook.answer(reply)
    result = call()
    assert simbrook.wait_for(1)
    [request] = simbrook.received
    return result, request


def sent_nothing(simbrook, sim):
    """True when nothing reached the peer before a known request."""
    simbrook.answer("x")
    sim.Test_FutureRights("b")
    assert simbrook.wait_for(1)
    return simbrook.received == [b"FutureRights"]


@pytest.mark.parametrize("method, args, kwargs, reply, sent_bytes, result", [
    ("Test_Order", ("Simulator", "TXF", "B", "17000", "2", "ROD", "LMT"), {},
     "7\n", b"Order TXF Buy 17000 2 LMT ROD 1", "7"),
    ("Test_Order", ("Capital_Future", "TXF", "S", "0", "1", "IOC", "MKT", "1"), {},
     "8", b"Order TXF Sell 0 1 MKT IOC 0", "8"),
    ("Test_Order", (), dict(broker=None, prodid=" 台指 ", bs="B", price=" 1 ", qty="3",
                            timetype="FOK", ordertype="MKT", daytrade="2"),
     "委託 OK", "Order  台指  Buy  1  3 MKT FOK 2".encode(), "委託 OK"),
    ("Test_Order", ("b", "TXF", "S", "1", "1", "ROD", "LMT", ""), {},
     "9", b"Order TXF Sell 1 1 LMT ROD ", "9"),
    ("Test_Delete", ("b", "12"), {}, "Delete OK", b"Delete 12", "Delete OK"),
    ("Test_MayDay", (None, " 12 "), {}, "\nMayDay OK\r\n", b"MayDay  12 ", "MayDay OK\r"),
    ("Test_CancelALL", (1, "All"), {}, "CancelALL OK", b"CancelALL All", "CancelALL OK"),
    ("Test_GetAccount", ("b", "All"), {}, "1,a\n\n2,b\n", b"OnAccount All", ["1,a", "", "2,b"]),
    ("Test_FutureRights", (None,), {}, "\n1000,0,1000\n", b"FutureRights", "1000,0,1000"),
    ("Test_GetInStock", (), dict(broker=3), "TXF,Buy,2\nMXF,Sell,1",
     b"OnOpenInterest all", ["TXF,Buy,2", "MXF,Sell,1"]),
    ("Test_GetUnfinished", ("b", "5"), {}, "5,x\n6,y", b"GetUnfinished 5", ["5,x", "6,y"]),
    ("Test_MatchAccount", ("b", "5"), {}, "5,x\nover", b"MatchAccount 5", ["5,x", "over"]),
    ("Test_AddQuote", (), dict(broker="b", orderid=" TXF, MXF "), "AddQuote OK",
     b"AddQuote  TXF, MXF ", ["AddQuote OK"]),
])
def test_request_and_result(simbrook, sim, method, args, kwargs, reply, sent_bytes, result):
    got, sent = ask(simbrook, lambda: getattr(sim, method)(*args, **kwargs), reply)
    assert sent == sent_bytes
    assert got == result
    assert type(got) is type(result)
    if isinstance(got, list):
        assert all(type(line) is str for line in got)


@pytest.mark.parametrize("ordertype, timetype", [
    ("LMT", "IOC"), ("LMT", "FOK"), ("MKT", "ROD"), ("lmt", "ROD"), ("MKT", "ioc"),
    ("STP", "ROD"), ("", ""),
])
@pytest.mark.parametrize("broker", ["Simulator", "Capital", None])
def test_rule_refuses_for_any_broker_and_sends_nothing(simbrook, sim, broker, ordertype,
                                                       timetype):
    # Arguments that are not text are not looked at once the rule refuses.
    result = sim.Test_Order(broker, None, "B", 17000, 2, timetype, ordertype, 0)
    assert result == RULE and type(result) is str
    assert sent_nothing(simbrook, sim)


@pytest.mark.parametrize("bs, side", [
    ("B", "Buy"), ("S", "Sell"), ("b", "Sell"), ("Buy", "Sell"), ("", "Sell"), (None, "Sell"),
])
@pytest.mark.parametrize("daytrade, flag", [
    ("0", "1"), ("1", "0"), ("2", "2"), ("01", "01"), ("", ""),
])
def test_side_and_daytrade_words(simbrook, sim, bs, side, daytrade, flag):
    _, sent = ask(simbrook,
                  lambda: sim.Test_Order("b", "TXF", bs, "100", "1", "ROD", "LMT", daytrade), "1")
    fields = sent.decode().split(" ")
    assert (fields[2], fields[5], fields[6], fields[7]) == (side, "LMT", "ROD", flag)
    assert len(fields) == 8


@pytest.mark.parametrize("orderid, reply, kept", [
    ("12", "12,a\n123,b\n12\n 12,c\n12,d\r\n1,12\n12,e", ["12,a", "12", "12,d\r", "12,e"]),
    ("All", "1,a\n\n2,b\r\n3", ["1,a", "", "2,b\r", "3"]),
    ("all", "all,x\nAll,y", ["all,x"]),
    ("All", "", [""]),
    ("", "", [""]),
    ("12", "", []),
])
def test_get_account_keeps_lines_of_the_order(simbrook, sim, orderid, reply, kept):
    got, sent = ask(simbrook, lambda: sim.Test_GetAccount("b", orderid), reply)
    assert sent == f"OnAccount {orderid}".encode()
    assert got == kept


@pytest.mark.parametrize("method", [
    "Test_GetInStock", "Test_GetUnfinished", "Test_MatchAccount", "Test_AddQuote",
])
@pytest.mark.parametrize("reply, lines", [
    ("", [""]),
    ("x\r\n\ny\r\n", ["x\r", "", "y\r"]),
])
def test_line_methods_return_every_line(simbrook, sim, method, reply, lines):
    args = ("b",) if method == "Test_GetInStock" else ("b", "1")
    got, _ = ask(simbrook, lambda: getattr(sim, method)(*args), reply)
    assert got == lines


@pytest.mark.parametrize("call", [
    lambda s: s.Test_Order("b", 1, "B", "100", "1", "ROD", "LMT"),
    lambda s: s.Test_Order("b", "TXF", "B", 100, "1", "ROD", "LMT"),
    lambda s: s.Test_Order("b", "TXF", "B", "100", 1, "ROD", "LMT"),
    lambda s: s.Test_Order("b", "TXF", "B", "100", "1", "ROD", "LMT", 0),
    lambda s: s.Test_Delete("b", 12),
    lambda s: s.Test_GetAccount("b", None),
    lambda s: s.Test_AddQuote("b", ["TXF"]),
])
def test_text_fields_only(simbrook, sim, call):
    with pytest.raises(TypeError, match="can only concatenate str"):
        call(sim)
    assert sent_nothing(simbrook, sim)


@pytest.mark.parametrize("flag, listed", [
    (0, False), (False, False), (0.0, False), (1, True), ("0", True), (None, True),
])
def test_send_msg_reply_modes(simbrook, sim, flag, listed):
    simbrook.answer("a\n", "b", "over")
    got = sim._SimbrookCommand__SendMsg("q", flag)
    assert got == ("a\n\nb\nover" if listed else "a")
    assert simbrook.received == [b"q"]


def test_made_when_the_simulator_is_not_running(capfd):
    assert not find_processes("Simbrook.exe")
    obj = SimbrookCommand()
    assert vars(obj) == {}
    assert capfd.readouterr() == ("", "")


def test_made_when_the_simulator_runs(simbrook_process, capfd):
    assert vars(SimbrookCommand()) == {}
    assert capfd.readouterr() == ("", "")


@pytest.fixture
def fake_tasklist(tmp_path, monkeypatch):
    """A tasklist that records its arguments and answers as told."""
    def install(output: bytes, status: int):
        (tmp_path / "out").write_bytes(output)
        script = tmp_path / "tasklist"
        script.write_text('#!/bin/sh\nprintf "%s\\n" "$@" > "$(dirname "$0")/args"\n'
                          f'cat "$(dirname "$0")/out"\nexit {status}\n')
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
        monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
        return tmp_path / "args"
    return install


def test_construction_runs_the_listing_and_decodes_it(fake_tasklist, capfd):
    args = fake_tasklist("模擬 Simbrook.exe 42".encode("big5"), 0)
    assert vars(SimbrookCommand()) == {}
    assert args.read_text().splitlines() == ["/FI", "IMAGENAME eq Simbrook.exe", "/SVC"]
    assert capfd.readouterr() == ("", "")


def test_construction_fails_with_the_listing(fake_tasklist):
    fake_tasklist(b"no such thing", 3)
    with pytest.raises(subprocess.CalledProcessError) as failed:
        SimbrookCommand()
    assert (failed.value.returncode, failed.value.cmd, failed.value.output) == (
        3, LISTING, b"no such thing")

    fake_tasklist(b"\xff\xfe Simbrook.exe", 0)
    with pytest.raises(UnicodeDecodeError):
        SimbrookCommand()


def test_class_shape(sim):
    assert SimbrookCommand.__bases__ == (object,)
    assert SimbrookCommand.__module__ == "SimbrookCommand"
    assert [name for name in vars(SimbrookCommand) if not name.startswith("__")
            or name == "__init__"] == [
        "__init__", "_SimbrookCommand__SendMsg", "_SimbrookCommand__IsMatchType",
        "Test_Order", "Test_Delete", "Test_MayDay", "Test_CancelALL", "Test_GetAccount",
        "Test_FutureRights", "Test_GetInStock", "Test_GetUnfinished", "Test_MatchAccount",
        "Test_AddQuote",
    ]
    assert not hasattr(sim, "__SendMsg")
    assert vars(sim) == {}
    sim.note = 1
    assert vars(sim) == {"note": 1}
    assert [n for n in vars(module) if not n.startswith("__")] == [
        "socket", "subprocess", "SimbrookCommand"]


@pytest.mark.parametrize("ot, tt, match", [
    ("LMT", "ROD", True), ("MKT", "IOC", True), ("MKT", "FOK", True),
    ("LMT", "IOC", False), ("MKT", "ROD", False), ("LMT", "rod", False), (1, "ROD", False),
])
def test_is_match_type(sim, ot, tt, match):
    assert sim._SimbrookCommand__IsMatchType(ot, tt) is match


def test_simulated_broker(simbrook, sim):
    """The stand-in's own answers, through the client."""
    simbrook.reference_prices["TXF"] = 17000
    resting = sim.Test_Order("b", "TXF", "B", "16000", "1", "ROD", "LMT")
    filled = sim.Test_Order("b", "TXF", "B", "0", "2", "IOC", "MKT", "1")
    assert (resting, filled) == ("1", "2")
    assert sim.Test_GetUnfinished("b", "All") == ["1,TXF,Buy,16000,1,LMT,ROD,1,Working"]
    assert sim.Test_MatchAccount("b", "All") == ["2,TXF,Buy,17000,2,Fill"]
    assert sim.Test_GetInStock("b") == ["TXF,Buy,2"]
    assert sim.Test_Delete("b", resting) == "Delete OK"
    assert sim.Test_Delete("b", resting) == "order not live"
    assert sim.Test_GetAccount("b", resting) == ["1,TXF,Buy,16000,1,LMT,ROD,1,Cancelled"]
    assert sim.Test_FutureRights("b") == "1000000,0,1000000"
    assert sim.Test_AddQuote("b", "TXF,MXF") == ["AddQuote OK"]
    assert simbrook.quote_list == ["TXF", "MXF"]
    sim.Test_Order("b", "MXF", "S", "20000", "1", "ROD", "LMT")
    assert sim.Test_CancelALL("b", "All") == "CancelALL OK"
    assert sim.Test_GetUnfinished("b", "All") == [""]
    assert sim.Test_MayDay("b", "All") == "MayDay OK"
    assert sim.Test_GetInStock("b") == [""]
    assert sim.Test_GetAccount("b", "4") == ["4,TXF,Sell,0,2,MKT,IOC,0,Filled"]
