import os
import signal
import sqlite3
import threading
import time

import pytest

import backlane_db as db

SCHEMA = (
    "CREATE TABLE Ruzaru (\n"
    "        SerialNumber INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "        ITEM VARCHAR(20) NULL DEFAULT NULL,\n"
    "        ODate DATE NULL DEFAULT NULL,\n"
    "        OTime TIME NULL DEFAULT NULL,\n"
    "        OPrice INT NULL DEFAULT NULL,\n"
    "        BorS CHAR NULL DEFAULT NULL,\n"
    "        Number INT NULL DEFAULT NULL,\n"
    "        CDate DATE NULL DEFAULT NULL,\n"
    "        CTime TIME NULL DEFAULT NULL,\n"
    "        CPrice INT NULL DEFAULT NULL,\n"
    "        Comment VARCHAR(50) NULL DEFAULT NULL,\n"
    "        Tax INT NULL DEFAULT NULL,\n"
    "        Fee INT NULL DEFAULT NULL,\n"
    "        PID VARCHAR(20) NULL DEFAULT NULL,\n"
    "        ID VARCHAR(20) NULL DEFAULT NULL\n"
    "    )")

FIELDS = ["item", "odate", "otime", "oprice", "bors", "number", "cdate", "ctime",
          "cprice", "tax", "fee", "pid", "id"]
TRADE = ["TXF", "20240102", "090000", "17000", "B", "1", "20240102", "131500",
         "17100", "34", "50", "p1", "acct"]


def rows(path, what="*"):
    con = sqlite3.connect(path)
    try:
        return con.execute(f"SELECT {what} FROM Ruzaru ORDER BY SerialNumber").fetchall()
    finally:
        con.close()


@pytest.fixture(autouse=True)
def fresh_db_path():
    db.set_db_path("")
    yield
    db.set_db_path("")


@pytest.fixture
def table(tmp_path):
    path = str(tmp_path / "trades.db")
    db.create_db(path)
    db.set_db_path(path)
    return path


def test_schema_kept_verbatim_and_create_db_names_no_file(tmp_path):
    path = str(tmp_path / "new.db")
    assert len(SCHEMA) == 640
    assert db.create_db(path) is None
    assert db.db_path == ""
    con = sqlite3.connect(path)
    try:
        assert con.execute("SELECT type, name, sql FROM sqlite_master WHERE name = 'Ruzaru'"
                           ).fetchall() == [("table", "Ruzaru", SCHEMA)]
    finally:
        con.close()


def test_second_create_db_fails_and_leaves_rows(table):
    db.insert_to_client_db(*TRADE)
    before = rows(table)
    with pytest.raises(sqlite3.OperationalError, match="^table Ruzaru already exists$"):
        db.create_db(table)
    assert rows(table) == before
    assert len(before) == 1


def test_rows_stored_exactly_with_serial_numbers_never_reused(table):
    assert db.insert_to_client_db(*TRADE) is None
    db.insert_to_client_db(**dict(zip(FIELDS, TRADE)))
    db.insert_to_client_db(*TRADE)
    assert [r[0] for r in rows(table)] == [1, 2, 3]
    db.insert("DELETE FROM Ruzaru WHERE SerialNumber = 3")
    db.insert_to_client_db(*TRADE)
    expected = (1, "TXF", 20240102, 90000, 17000, "B", 1, 20240102, 131500, 17100,
                None, 34, 50, "p1", "acct")
    assert rows(table) == [expected, (2,) + expected[1:], (4,) + expected[1:]]


def test_values_kept_by_the_declared_types(table):
    # Number-like text becomes a number in the INT, DATE and TIME columns; the
    # VARCHAR and CHAR columns keep text; an empty text is not NULL.
    db.insert_to_client_db("0050", "2024/01/02", "09:00:00", "17000.5", "1", "-2",
                           "20240102", "131500", "", "O'Neil", "1e3", "007",
                           "x'); DROP TABLE Ruzaru; --")
    typed = ", ".join(f"{c}, typeof({c})" for c in
                      ["ITEM", "ODate", "OTime", "OPrice", "BorS", "Number", "CDate",
                       "CTime", "CPrice", "Comment", "Tax", "Fee", "PID", "ID"])
    assert rows(table, typed) == [(
        "0050", "text", "2024/01/02", "text", "09:00:00", "text", 17000.5, "real",
        "1", "text", -2, "integer", 20240102, "integer", 131500, "integer",
        "", "text", None, "null", "O'Neil", "text", 1000, "integer", "007", "text",
        "x'); DROP TABLE Ruzaru; --", "text")]


def test_item_longer_than_declared_stored_whole(table):
    item = "一個比二十個字元還要長得多的商品名稱，含有 ' 與 \" 的文字"
    db.insert_to_client_db(item, *TRADE[1:])
    assert rows(table, "ITEM") == [(item,)]


@pytest.mark.parametrize("position", [0, 3, 12])
@pytest.mark.parametrize("value, type_name", [(17000, "int"), (None, "NoneType"),
                                              (b"TXF", "bytes"), (1.5, "float")])
def test_non_text_value_refused_before_anything_is_written(table, position, value, type_name):
    trade = list(TRADE)
    trade[position] = value
    with pytest.raises(TypeError) as caught:
        db.insert_to_client_db(*trade)
    assert str(caught.value) == (f"insert_to_client_db() argument '{FIELDS[position]}' "
                                 f"must be str, not {type_name}")
    assert rows(table) == []


def test_non_text_refused_even_without_a_database():
    # The type check comes first, so the missing table is never reached.
    with pytest.raises(TypeError):
        db.insert_to_client_db(*TRADE[:12], None)


INSERT = "INSERT INTO Ruzaru (ITEM) VALUES ('a')"


@pytest.mark.parametrize("cmd", [
    INSERT + "; INSERT INTO Ruzaru (ITEM) VALUES ('b')",
    INSERT + ";DELETE FROM Ruzaru",
    INSERT + "; -- comment\n DROP TABLE Ruzaru",
    INSERT + " /* c */ ; x",
])
def test_insert_refuses_a_second_statement_before_running_any(table, cmd):
    db.insert("INSERT INTO Ruzaru (ITEM) VALUES ('kept')")
    with pytest.raises(sqlite3.ProgrammingError,
                       match="^You can only execute one statement at a time.$"):
        db.insert(cmd)
    assert rows(table, "ITEM") == [("kept",)]


@pytest.mark.parametrize("cmd", [
    INSERT, INSERT + ";", INSERT + " ;  \n\t", INSERT + "; -- done",
    INSERT + "; /* done */", "  /* lead */ " + INSERT + " -- tail",
])
def test_insert_accepts_one_statement_with_blanks_and_comments(table, cmd):
    assert db.insert(cmd) is None
    assert rows(table, "ITEM") == [("a",)]


def test_insert_runs_any_statement_and_returns_none(table):
    db.insert_to_client_db(*TRADE)
    assert db.insert("SELECT * FROM Ruzaru") is None
    assert db.insert("UPDATE Ruzaru SET Comment = 'checked' RETURNING SerialNumber") is None
    assert rows(table, "Comment") == [("checked",)]
    assert db.insert("   ") is None


def test_insert_refuses_a_statement_longer_than_sqlite_takes(table):
    # SQLite takes statements of up to 10**9 bytes; a length past INT_MAX
    # would otherwise reach it cut to its low 32 bits.
    cmd = INSERT + " " * (10**9 + 1 - len(INSERT))
    with pytest.raises(sqlite3.DataError, match="^query string is too large$"):
        db.insert(cmd)
    del cmd
    assert rows(table) == []


def test_insert_refuses_a_null_character(table):
    with pytest.raises(sqlite3.ProgrammingError, match="null character"):
        db.insert(INSERT + "\0; DROP TABLE Ruzaru")
    assert rows(table) == []


@pytest.mark.parametrize("cmd, error, message, name", [
    ("INSERT INTO Ruzaru VALUES", sqlite3.OperationalError,
     'incomplete input', "SQLITE_ERROR"),
    ("INSERT INTO Trades (ITEM) VALUES ('a')", sqlite3.OperationalError,
     "no such table: Trades", "SQLITE_ERROR"),
    ("INSERT INTO Ruzaru (SerialNumber) VALUES (1)", sqlite3.IntegrityError,
     "UNIQUE constraint failed: Ruzaru.SerialNumber", "SQLITE_CONSTRAINT_PRIMARYKEY"),
])
def test_insert_errors_are_sqlite3_errors(table, cmd, error, message, name):
    db.insert_to_client_db(*TRADE)
    with pytest.raises(error) as caught:
        db.insert(cmd)
    assert str(caught.value) == message
    assert caught.value.sqlite_errorname == name
    assert rows(table, "SerialNumber") == [(1,)]


def test_insert_needs_text():
    with pytest.raises(TypeError, match=r"^insert\(\) argument 'cmd' must be str, not int$"):
        db.insert(1)


def test_empty_db_path_gives_a_private_temporary_database(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "trades.db")
    db.create_db(path)  # names no file for later calls
    with pytest.raises(sqlite3.OperationalError, match="^no such table: Ruzaru$"):
        db.insert_to_client_db(*TRADE)
    assert db.insert("CREATE TABLE Ruzaru (x)") is None
    with pytest.raises(sqlite3.OperationalError, match="^no such table: Ruzaru$"):
        db.insert("INSERT INTO Ruzaru VALUES (1)")
    assert rows(path) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["trades.db"]


def test_db_path_is_read_at_each_call(tmp_path):
    first, second = str(tmp_path / "a.db"), str(tmp_path / "b.db")
    db.create_db(first)
    db.create_db(second)
    db.db_path = first
    db.insert_to_client_db(*TRADE)
    db.set_db_path(second)
    assert db.db_path == second
    db.insert_to_client_db(*TRADE)
    db.insert_to_client_db(*TRADE)
    assert (len(rows(first)), len(rows(second))) == (1, 2)


@pytest.mark.parametrize("name, error, message", [
    ("missing/dir/x.db", sqlite3.OperationalError, "unable to open database file"),
    ("not-a-db", sqlite3.DatabaseError, "file is not a database"),
])
def test_files_that_cannot_be_used(tmp_path, name, error, message):
    (tmp_path / "not-a-db").write_bytes(b"plain text, not a database file" * 100)
    with pytest.raises(error) as caught:
        db.create_db(str(tmp_path / name))
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_a_uri_looking_name_is_a_plain_file_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db.create_db("file:trades.db?mode=ro")
    assert [p.name for p in tmp_path.iterdir()] == ["file:trades.db?mode=ro"]


@pytest.fixture
def locked(table):
    """The table's file with a write lock held by another connection."""
    con = sqlite3.connect(table, isolation_level=None, check_same_thread=False)
    con.execute("BEGIN IMMEDIATE")
    yield con
    con.close()


def test_locked_file_waits_five_seconds_then_fails(table, locked):
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.wait(0.1):
            ticks.append(time.monotonic())

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.monotonic()
    try:
        with pytest.raises(sqlite3.OperationalError, match="^database is locked$") as caught:
            db.insert_to_client_db(*TRADE)
    finally:
        stop.set()
        ticker.join()
    waited = time.monotonic() - start
    assert 4.8 <= waited < 7.0
    assert caught.value.sqlite_errorname == "SQLITE_BUSY"
    assert len(ticks) >= 30  # other threads ran during the wait
    locked.execute("ROLLBACK")
    assert rows(table) == []


def test_locked_file_written_once_the_lock_goes(table, locked):
    threading.Timer(1.0, lambda: locked.execute("COMMIT")).start()
    start = time.monotonic()
    db.insert_to_client_db(*TRADE)
    assert 0.9 <= time.monotonic() - start < 4.0
    assert rows(table, "ITEM") == [("TXF",)]


def interrupt(*_):
    raise KeyboardInterrupt


def raise_lookup_error(*_):
    raise LookupError("from the handler")


def record(*_):
    pass


@pytest.mark.parametrize("signum, handler, error", [
    (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),  # Ctrl-C
    (signal.SIGUSR1, raise_lookup_error, LookupError),
    (signal.SIGUSR1, record, None),  # a handler that returns: the wait goes on
])
def test_a_signal_during_the_busy_wait(table, locked, signum, handler, error):
    previous = signal.signal(signum, handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signum))
    try:
        timer.start()
        start = time.monotonic()
        if error is None:
            threading.Timer(1.0, lambda: locked.execute("COMMIT")).start()
            db.insert_to_client_db(*TRADE)
            assert 0.9 <= time.monotonic() - start < 4.0
            assert rows(table, "ITEM") == [("TXF",)]
            return
        with pytest.raises(error):
            db.insert_to_client_db(*TRADE)
        assert time.monotonic() - start < 1.0
    finally:
        timer.join()
        signal.signal(signum, previous)
    locked.execute("ROLLBACK")
    assert rows(table) == []
    db.insert_to_client_db(*TRADE)
    assert rows(table, "ITEM") == [("TXF",)]
