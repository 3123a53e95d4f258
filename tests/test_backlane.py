import io
import os
import sqlite3
import urllib.error

import pytest

import Backlane as bl
from peers.backtest_service import BacktestServicePeer, backtest_trades, insert_line

TICK = "/backLane/gettick.php"
LOCAL1, SERVER1 = "/backLane/TradA001StLocal.php", "/backLane/TradA001St.php"
ARGS1 = ("demo", "TXF", "20240102", "20240105", "0900", "1030", "30")
BODY1 = (b"user=demo&product=TXF&time_start=20240102&time_end=20240105"
         b"&judge_start=0900&judge_end=1030&loss=30")
ROW = ("INSERT INTO Ruzaru VALUES (NULL,'TXF','20240102','090000',17000,'B',1,"
       "'20240102','133000',17050,'',34,50,'','demo');")
ROW_STORED = (1, "TXF", 20240102, 90000, 17000, "B", 1, 20240102, 133000, 17050,
              None, 34, 50, None, "demo")


def rows(path):
    con = sqlite3.connect(path)
    try:
        return con.execute("SELECT * FROM Ruzaru ORDER BY SerialNumber").fetchall()
    finally:
        con.close()


@pytest.fixture(autouse=True)
def fresh_db_path():
    bl.set_db_path("")
    yield
    bl.set_db_path("")


@pytest.fixture
def server(backtest_service, monkeypatch):
    """The back-test server, also the tick file server."""
    monkeypatch.setenv("BACKLANE_SERVER_HOST", backtest_service.host)
    monkeypatch.setenv("BACKLANE_TICK_HOST", backtest_service.host)
    return backtest_service


@pytest.fixture
def table(tmp_path):
    path = str(tmp_path / "trades.db")
    bl.create_db(path)
    bl.set_db_path(path)
    return path


def test_module_body():
    assert [n for n in vars(bl) if not n.startswith("__")] == [
        "sqlite3", "db_path", "gettick", "create_db", "insert", "set_db_path", "Backlane"]
    assert bl.db_path == ""
    cls = bl.Backlane
    assert cls.__bases__ == (object,)
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "strategy3_1", "strategy2", "strategy1", "strategy3_2",
        "_Backlane__add_column", "create_db", "set_db_path"]
    obj = cls(type=0)
    assert vars(obj) == {"type_": 0}
    assert vars(cls()) == {"type_": True}


@pytest.mark.parametrize("method, fields, body, local, remote", [
    ("strategy1", dict(user="u", product="TXF", time_start="20240102", time_end="20240105",
                       judge_start="0900", judge_end="1030", loss="30"),
     b"user=u&product=TXF&time_start=20240102&time_end=20240105&judge_start=0900"
     b"&judge_end=1030&loss=30", "TradA001StLocal", "TradA001St"),
    ("strategy2", dict(user="a b", product="台指", time_start="t1", time_end="t2",
                       judge_start="a", judge_end="b", trend="up", loss="25"),
     b"user=a+b&product=%E5%8F%B0%E6%8C%87&time_start=t1&time_end=t2&judge_start=a"
     b"&judge_end=b&trend=up&loss=25", "TradA002StLocal", "TradA002St"),
    ("strategy3_1", dict(user="u", product="p", time_start="s", time_end="e",
                         judge_start="j", ma="20", loss="l/1"),
     b"user=u&product=p&time_start=s&time_end=e&judge_start=j&ma=20&loss=l%2F1",
     "TradA003StLocal", "TradA003St"),
    ("strategy3_2", dict(user="u", product="p", time_start="s", time_end="e",
                         rate_time1="1", rate_time2="2", rate_time3="", ma="5", loss="9"),
     b"user=u&product=p&time_start=s&time_end=e&rate_time1=1&rate_time2=2&rate_time3="
     b"&ma=5&loss=9", "TradA003PStLocal", "TradA003PSt"),
])
def test_strategy_requests_in_both_modes(server, table, capsys, method, fields, body,
                                         local, remote):
    server.answer(f"/backLane/{local}.php", ROW + "\n")
    by_name = dict(reversed(list(fields.items())))
    assert getattr(bl.Backlane(), method)(**by_name) is None
    assert getattr(bl.Backlane(False), method)(*fields.values()) is None
    assert [(r.path, r.body) for r in server.received] == [
        (f"/backLane/{local}.php", body), (f"/backLane/{remote}.php", body)]
    assert server.received[0].headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert capsys.readouterr().out == ROW + "\n"
    assert rows(table) == [ROW_STORED]


@pytest.mark.parametrize("type_, local", [
    (True, True), (1, True), (1.0, True),
    (False, False), (0, False), (None, False), (2, False), ("True", False),
])
def test_type_picks_the_mode(server, table, capsys, type_, local):
    obj = bl.Backlane(type_)
    assert obj.type_ is type_
    obj.strategy1(*ARGS1)
    assert [r.path for r in server.received] == [LOCAL1 if local else SERVER1]
    out = capsys.readouterr().out
    if local:
        trades = backtest_trades("strategy1", dict(zip(
            ["user", "product", "time_start"], ARGS1)))
        assert out == "".join(insert_line(t) + "\n" for t in trades)
        assert [(r[0], r[1], r[4], r[14]) for r in rows(table)] == [
            (i + 1, "TXF", t[4], "demo") for i, t in enumerate(trades)]
    else:
        assert out == ""
        assert rows(table) == []
        assert server.runs[0][0] == "strategy1"


def test_type_is_read_at_each_call(server, table):
    obj = bl.Backlane()
    obj.type_ = None
    obj.strategy1(*ARGS1)
    obj.type_ = 1
    server.answer(LOCAL1, "")
    obj.strategy1(*ARGS1)
    assert [r.path for r in server.received] == [SERVER1, LOCAL1]


@pytest.mark.parametrize("reply, printed, stored", [
    ("", "\n", 0),
    (" \r\n\t \n", "\n", 0),
    (f"\r\n{ROW}\r\n\r\n{ROW}\r\n", f"{ROW}\r\n\r\n{ROW}\n", 2),
    (f"{ROW}\n\n \n{ROW}", f"{ROW}\n\n \n{ROW}\n", 2),
])
def test_reply_cut_into_lines(server, table, capsys, reply, printed, stored):
    server.answer(LOCAL1, reply)
    assert bl.Backlane().strategy1(*ARGS1) is None
    assert capsys.readouterr().out == printed
    assert rows(table) == [(i + 1, *ROW_STORED[1:]) for i in range(stored)]


def test_server_mode_drops_the_reply_and_leaves_the_database_alone(server, capsys):
    server.answer(SERVER1, "INSERT INTO Ruzaru VALUES (1); DROP TABLE x\nwhatever")
    assert bl.Backlane(False).strategy1(*ARGS1) is None  # db_path is "" here
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("type_", [True, False])
def test_reply_not_utf8_raises_in_both_modes(server, table, capsys, type_):
    server.answer(LOCAL1 if type_ else SERVER1, b"\xff" + ROW.encode())
    with pytest.raises(UnicodeDecodeError):
        bl.Backlane(type_).strategy1(*ARGS1)
    assert capsys.readouterr().out == ""
    assert rows(table) == []


@pytest.mark.parametrize("line, stored", [
    (ROW, ROW_STORED),
    (f"  {ROW[:-1]}\t ;\r ", ROW_STORED),
    ("insert into ruzaru (oprice, item) values (-12.5, 'a,b;) c')",
     (1, "a,b;) c", None, None, -12.5) + (None,) * 10),
    ("INSERT\tINTO Ruzaru(ITEM)VALUES('x');",
     (1, "x") + (None,) * 13),
    ("Insert Into RUZARU (item, pid, serialnumber, NUMBER, cprice) "
     "Values (nUlL, '', 7, +5, 3.25)",
     (7, None, None, None, None, None, 5, None, None, 3.25, None, None, None, None, None)),
    ("INSERT INTO Ruzaru (ITEM, PID, Comment, ID) VALUES ('台指期', '007', '-- ?', '; DROP')",
     (1, "台指期", None, None, None, None, None, None, None, None, "-- ?", None, None,
      "007", "; DROP")),
])
def test_accepted_lines_store_their_values_bound(table, capsys, line, stored):
    assert bl.Backlane()._Backlane__add_column([line]) is None
    assert capsys.readouterr().out == line + "\n"
    assert rows(table) == [stored]


def test_a_long_reply_of_mixed_forms(server, table, capsys):
    forms = [(ROW, ROW_STORED[1:]),
             ("insert into ruzaru (oprice, item) values (-12.5, 'a,b;) c')\r",
              ("a,b;) c", None, None, -12.5) + (None,) * 10),
             ("", None),
             ("INSERT\tINTO Ruzaru(ITEM)VALUES('x');", ("x",) + (None,) * 13)]
    server.answer(LOCAL1, "\n".join(line for line, _ in forms * 100))
    bl.Backlane().strategy1(*ARGS1)
    assert capsys.readouterr().out == "".join(line + "\n" for line, _ in forms * 100)
    stored = [values for _, values in forms * 100 if values]
    assert rows(table) == [(i + 1, *values) for i, values in enumerate(stored)]


# Every character that str.isspace() calls white space, and some that look
# like it but are not.
SPACES = [chr(c) for c in range(0x110000) if chr(c).isspace()]
NOT_SPACES = ["\u180e", "\u200b", "\u2060", "\ufeff", "\x00", "\xad", "\U0001f600"]


@pytest.mark.parametrize("ch", SPACES + NOT_SPACES, ids=ascii)
def test_white_space_is_what_str_isspace_says(table, capsys, ch):
    line = ch.join(["", "INSERT", "INTO", "Ruzaru", "(ITEM", ",", "PID)", "VALUES", "(",
                    f"'{ch}é台😀'", ",", "-1.5", ")", ";", ""])
    if ch.isspace():
        bl.Backlane()._Backlane__add_column([ch * 3, line])
        assert rows(table) == [(1, f"{ch}é台😀") + (None,) * 11 + ("-1.5", None)]
    else:
        with pytest.raises(ValueError):
            bl.Backlane()._Backlane__add_column([line])
        with pytest.raises(ValueError):
            bl.Backlane()._Backlane__add_column([ch * 3])
        assert rows(table) == []


@pytest.mark.parametrize("line, error", [
    ("INSERT INTO Ruzaru (ITEM) VALUES ('x\udcff')", UnicodeEncodeError),
    ("INSERT INTO Ruzaru (ITEM, PID) VALUES ('\ud800y', '\udfff')", UnicodeEncodeError),
    # Read up to the text, and refused only after it.
    ("INSERT INTO Ruzaru (ITEM, PID) VALUES ('x', '\ud800'", UnicodeEncodeError),
    ("INSERT INTO Ruzaru (ITEM) VALUES ('a')\ud800", ValueError),
    ("INSERT INTO Ruzaru (\ud800) VALUES ('a')", ValueError),
    ("\ud800", ValueError),
])
def test_lone_surrogates_in_a_scripts_own_lines(table, monkeypatch, line, error):
    monkeypatch.setattr("sys.stdout", io.StringIO())  # takes them as they are
    with pytest.raises(error) as caught:
        bl.Backlane()._Backlane__add_column([ROW, line, ROW])
    if error is UnicodeEncodeError:
        assert caught.value.reason == "surrogates not allowed"
        assert caught.value.object in line and caught.value.start == caught.value.end - 1
    assert rows(table) == [ROW_STORED]


class HookedOutput(io.StringIO):
    """A stdout that runs `hook(n)` when the n-th line (from 0) is written."""

    def __init__(self, hook):
        super().__init__()
        self.hook, self.lines = hook, 0

    def write(self, text):
        if text != "\n":
            self.hook(self.lines)
            self.lines += 1
        return super().write(text)


def test_each_row_is_committed_before_the_next_line(table, monkeypatch):
    seen = []
    monkeypatch.setattr("sys.stdout", HookedOutput(lambda n: seen.append(len(rows(table)))))
    bl.Backlane()._Backlane__add_column([ROW, "", ROW, ROW])
    assert seen == [0, 1, 1, 2]
    assert len(rows(table)) == 3


@pytest.mark.parametrize("change", ["set_db_path", "replace", "remove", "chdir"])
def test_every_row_goes_to_the_file_that_db_path_names_then(tmp_path, monkeypatch, change):
    first, second = tmp_path / "a" / "trades.db", tmp_path / "b" / "trades.db"
    first.parent.mkdir(), second.parent.mkdir()
    bl.create_db(str(first)), bl.create_db(str(second))
    monkeypatch.chdir(first.parent)
    bl.set_db_path(str(first) if change != "chdir" else "trades.db")
    moved = tmp_path / "moved.db"

    def hook(n):
        if n != 1:
            return
        if change == "set_db_path":
            bl.set_db_path(str(second))
        elif change == "replace":
            first.rename(moved)
            second.rename(first)
        elif change == "remove":
            first.rename(moved)
        else:
            os.chdir(second.parent)

    monkeypatch.setattr("sys.stdout", HookedOutput(hook))
    lines = [ROW.replace("'TXF'", f"'{i}'") for i in range(3)]
    if change == "remove":
        with pytest.raises(sqlite3.OperationalError, match="no such table: Ruzaru"):
            bl.Backlane()._Backlane__add_column(lines)
        assert [r[1] for r in rows(moved)] == ["0"]
        return
    bl.Backlane()._Backlane__add_column(lines)
    old = moved if change == "replace" else first
    new = first if change == "replace" else second
    assert [r[1] for r in rows(old)] == ["0"]
    assert [r[1] for r in rows(new)] == ["1", "2"]


REFUSED = [
    "INSERT INTO Ruzaru VALUES (" + ",".join(["NULL"] * 14) + ")",
    "INSERT INTO Ruzaru VALUES (" + ",".join(["NULL"] * 16) + ")",
    "INSERT INTO Ruzaru (ITEM, item) VALUES ('a', 'b')",
    "INSERT INTO Ruzaru (Price) VALUES (1)",
    "INSERT INTO Ruzaru (ITEM, PID) VALUES ('a')",
    "INSERT INTO Ruzaru () VALUES ()",
    "INSERT INTO Ruzaru (ITEM) VALUES ()",
    "INSERT INTO Ruzaru (ITEM) VALUES ('a'), ('b')",
    "INSERT INTO Ruzaru (ITEM) VALUES ('a'); DROP TABLE Ruzaru",
    "INSERT INTO Ruzaru (ITEM) VALUES ('a');;",
    "INSERT INTO Ruzaru (ITEM) VALUES ('a') -- note",
    "INSERT INTO Ruzaru /* c */ (ITEM) VALUES ('a')",
    "INSERT INTO Ruzaru (ITEM) VALUES ('it''s')",
    "INSERT INTO Ruzaru (ITEM) VALUES ('open)",
    "INSERT INTO Ruzaru (ITEM) VALUES (\"a\")",
    "INSERT INTO Ruzaru (ITEM) VALUES (?)",
    "INSERT INTO Ruzaru (ITEM) VALUES (1+1)",
    "INSERT INTO Ruzaru (ITEM) VALUES (abs(1))",
    "INSERT INTO Ruzaru (ITEM) VALUES (x'00')",
    "INSERT INTO Ruzaru (ITEM) VALUES (1e5)",
    "INSERT INTO Ruzaru (ITEM) VALUES (.5)",
    "INSERT INTO Ruzaru (ITEM) VALUES (5.)",
    "INSERT INTO Ruzaru (ITEM) VALUES (NULLX)",
    "INSERT INTO Ruzaru (ITEM) VALUES (SELECT 1)",
    "INSERT INTO Ruzaru (ITEM) SELECT ITEM FROM Ruzaru",
    "INSERTINTO Ruzaru (ITEM) VALUES ('a')",
    "INSERT OR REPLACE INTO Ruzaru (ITEM) VALUES ('a')",
    "REPLACE INTO Ruzaru (ITEM) VALUES ('a')",
    "INSERT INTO main.Ruzaru (ITEM) VALUES ('a')",
    "INSERT INTO \"Ruzaru\" (ITEM) VALUES ('a')",
    "INSERT INTO Ruzaru2 (ITEM) VALUES ('a')",
    "INSERT INTO Other (ITEM) VALUES ('a')",
    "DELETE FROM Ruzaru",
    "UPDATE Ruzaru SET ITEM = 'x'",
    "DROP TABLE Ruzaru",
    "hello",
]


@pytest.mark.parametrize("line", REFUSED)
def test_other_lines_are_refused_after_the_earlier_ones_are_stored(table, capsys, line):
    with pytest.raises(ValueError) as refused:
        bl.Backlane()._Backlane__add_column([ROW, "", line, ROW])
    assert line in str(refused.value)
    assert capsys.readouterr().out == f"{ROW}\n\n{line}\n"
    assert rows(table) == [ROW_STORED]


def test_a_refused_line_in_a_reply_leaves_the_table_intact(server, table, capsys):
    server.answer(LOCAL1, f"{ROW}\nINSERT INTO Ruzaru (ITEM) VALUES ('a'); DROP TABLE Ruzaru\n"
                          f"{ROW}\n")
    with pytest.raises(ValueError, match="DROP TABLE Ruzaru"):
        bl.Backlane().strategy1(*ARGS1)
    assert rows(table) == [ROW_STORED]


def test_a_line_that_is_not_text(table, capsys):
    with pytest.raises(TypeError):
        bl.Backlane()._Backlane__add_column([ROW, 7, ROW])
    assert capsys.readouterr().out == f"{ROW}\n7\n"
    assert rows(table) == [ROW_STORED]


def test_database_errors_keep_the_rows_committed_before(table, capsys):
    taken = ROW.replace("(NULL,", "(1,")
    with pytest.raises(sqlite3.IntegrityError):
        bl.Backlane()._Backlane__add_column([ROW, taken, ROW])
    assert capsys.readouterr().out == f"{ROW}\n{taken}\n"
    assert rows(table) == [ROW_STORED]


def test_without_db_path_the_first_row_fails(server, tmp_path, capsys):
    path = str(tmp_path / "made.db")
    obj = bl.Backlane()
    obj.create_db(path)  # names no file
    assert bl.db_path == ""
    server.answer(LOCAL1, f"{ROW}\n{ROW}")
    with pytest.raises(sqlite3.OperationalError, match="no such table: Ruzaru"):
        obj.strategy1(*ARGS1)
    assert capsys.readouterr().out == f"{ROW}\n"
    assert rows(path) == []


def test_set_db_path_through_one_object_holds_for_all(tmp_path):
    path = str(tmp_path / "shared.db")
    first, second = bl.Backlane(), bl.Backlane(0)
    second.create_db(path)
    assert second.set_db_path(path) is None
    assert bl.db_path == path
    first._Backlane__add_column([ROW])
    bl.insert("INSERT INTO Ruzaru (ITEM) VALUES ('by insert')")
    assert [r[1] for r in rows(path)] == ["TXF", "by insert"]
    with pytest.raises(sqlite3.OperationalError, match="already exists"):
        first.create_db(path)


def test_the_db_path_is_not_backlane_dbs(tmp_path):
    import backlane_db
    bl.set_db_path(str(tmp_path / "a.db"))
    try:
        assert backlane_db.db_path == ""
    finally:
        backlane_db.set_db_path("")


def test_gettick_asks_the_tick_file_server(server, monkeypatch):
    with BacktestServicePeer(0) as ticks:
        monkeypatch.setenv("BACKLANE_TICK_HOST", ticks.host)
        ticks.answer(TICK, " a,1\r\nb,2\n\n")
        ticks.answer(TICK, "")
        assert bl.gettick(product="TXF", table="期貨", date="2024/01/02") == " a,1\r\nb,2\n\n"
        assert bl.gettick("d", "t", "p") == ""
        assert [(r.path, r.body) for r in ticks.received] == [
            (TICK, b"date=2024%2F01%2F02&table=%E6%9C%9F%E8%B2%A8&product=TXF"),
            (TICK, b"date=d&table=t&product=p")]
    assert server.received == []


def test_default_hosts_are_the_local_stand_in(monkeypatch, table, capsys):
    monkeypatch.delenv("BACKLANE_SERVER_HOST", raising=False)
    monkeypatch.delenv("BACKLANE_TICK_HOST", raising=False)
    with BacktestServicePeer() as peer:
        bl.Backlane(False).strategy1(*ARGS1)
        lines = bl.gettick("20240102", "TXF", "TXF").split("\n")
        assert [(r.path, r.body) for r in peer.received] == [
            (SERVER1, BODY1), (TICK, b"date=20240102&table=TXF&product=TXF")]
    assert len(lines) == 6 and lines[-1] == "" and lines[0].startswith("20240102,")


def test_http_failures_reach_the_script(server, table, monkeypatch):
    server.answer(LOCAL1, "oops", status=500)
    with pytest.raises(urllib.error.HTTPError) as caught:
        bl.Backlane().strategy1(*ARGS1)
    assert caught.value.code == 500
    server.stop()
    with pytest.raises(urllib.error.URLError):
        bl.gettick("d", "t", "p")
    assert rows(table) == []
