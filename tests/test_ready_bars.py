"""_GetTAKBar: the ready-made bar request and the reading of its reply into
a dictionary of NumPy arrays."""
import datetime

import numpy as np
import pytest

import TavGetKBar
from peers.vendor_web import READY_BARS_PATH, trading_days

NO_LOGIN = "請先登入或開啟Tavrin\n"
KEYS = ["time", "product", "open", "high", "low", "close", "volume", "amount"]
LINE = "2024-01-05 09:01:00 TXF 17500 17510.5 17490 17505 120 2100600"


@pytest.fixture
def logged_in(tavrin):
    return tavrin


def get(*args):
    return TavGetKBar._GetTAKBar(*(args or ("20240105", "20240105", "TXF", "future", "0", "1")))


def test_request_fields(logged_in, vendor_web):
    vendor_web.reply(READY_BARS_PATH, "-1")
    assert TavGetKBar._GetTAKBar(cycle=5, dn="1", kind="期貨", product="台指",
                                 edate="2024-01-06", sdate="2024-01-05") == "-1"
    [request] = vendor_web.received
    assert request.path == READY_BARS_PATH
    assert request.body == (b"sdate=2024-01-05&edate=2024-01-06&product=%E5%8F%B0%E6%8C%87"
                            b"&kind=%E6%9C%9F%E8%B2%A8&dn=1&cycle=5")


@pytest.mark.parametrize("reply", ["-1", " -1 ", "\r\n-1\r\n", "\t-1\n"])
def test_no_bars(logged_in, vendor_web, reply):
    vendor_web.reply(READY_BARS_PATH, reply)
    assert get() == "-1"


@pytest.mark.parametrize("reply", [
    LINE, LINE + "\n", "\n " + LINE + " tenth field\r\n",
])
def test_one_bar(logged_in, vendor_web, reply):
    vendor_web.reply(READY_BARS_PATH, reply)
    bars = get()
    assert type(bars) is dict and list(bars) == KEYS
    assert bars["time"].dtype == object and bars["time"].shape == (1,)
    assert bars["time"][0] == datetime.datetime(2024, 1, 5, 9, 1)
    assert bars["product"].dtype == np.dtype("<U3") and bars["product"].tolist() == ["TXF"]
    for key, value in zip(KEYS[2:], [17500, 17510.5, 17490, 17505, 120, 2100600]):
        assert bars[key].dtype == np.float64 and bars[key].tolist() == [value], key


def test_bars_keep_reply_order(logged_in, vendor_web):
    lines = ["2024-01-05 13:45:00 B 2 2 2 2 2 2\r", "2024-01-04 9:5:3 AAA 1 1 1 1 1 1"]
    vendor_web.reply(READY_BARS_PATH, "\n".join(lines))
    bars = get()
    assert bars["time"].tolist() == [datetime.datetime(2024, 1, 5, 13, 45),
                                     datetime.datetime(2024, 1, 4, 9, 5, 3)]
    assert bars["product"].tolist() == ["B", "AAA"] and bars["product"].dtype == "<U3"
    assert bars["close"].tolist() == [2.0, 1.0]


@pytest.mark.parametrize("reply, error", [
    ("", IndexError),
    ("  \r\n ", IndexError),
    (LINE + "\n\n" + LINE, IndexError),
    (LINE + "\n2024-01-05 09:02:00 TXF 1 2 3 4 5", IndexError),  # eight fields
    ("2024-01-05", IndexError),
    ("2024-13-05 09:01:00", ValueError),  # the time fails before field 2 is missing
    ("2024-01-05 09:01:00  TXF 1 2 3 4 5 6", ValueError),  # empty product, "TXF" as open
    ("-1 and more", ValueError),
    ("2024-01-05 09:01:00 TXF 1 2 3 4 5 x", ValueError),
    (LINE.replace(" ", "  ", 1), ValueError),
])
def test_a_bad_line_ends_the_call(logged_in, vendor_web, reply, error):
    vendor_web.reply(READY_BARS_PATH, reply)
    with pytest.raises(error):
        get()


def test_two_blanks_before_a_numeric_product_shift_the_columns(logged_in, vendor_web):
    vendor_web.reply(READY_BARS_PATH, "2024-01-05 09:01:00  2330 1 2 3 4 5 6")
    bars = get()
    assert bars["product"].tolist() == [""]
    assert [bars[k][0] for k in KEYS[2:]] == [2330, 1, 2, 3, 4, 5]


def test_reply_must_be_utf8(logged_in, vendor_web):
    vendor_web.reply(READY_BARS_PATH, b"\xff")
    with pytest.raises(UnicodeDecodeError):
        get()


def test_without_a_login_nothing_is_sent(logged_in, vendor_web, capsys):
    logged_in.status_reply = "0"
    assert get() == "0"
    assert vendor_web.received == []
    assert capsys.readouterr().out == NO_LOGIN


def test_default_service(logged_in, vendor_web):
    days = trading_days("0")
    bars = get(f"{days[0]:%Y%m%d}", f"{days[1]:%Y%m%d}", "2330", "stock", "0", "30")
    assert [len(bars[k]) for k in KEYS] == [20] * 8
    assert bars["time"][0] == datetime.datetime.combine(days[0], datetime.time(9, 15))
    assert set(bars["product"]) == {"2330"}
    assert (bars["high"] >= bars["low"]).all()
    assert get("20000101", "20000102", "2330", "stock", "0", "1") == "-1"


# -- fast path and Python's conversions --------------------------------------
#
# The canonical forms are read natively; every other form must give what
# float() and datetime.strptime give, value or error type.

FORMAT = "%Y-%m-%d %H:%M:%S"


def python_value(convert, text):
    try:
        return convert(text)
    except Exception as error:  # the error type is the expected outcome
        return type(error)


def python_bars(reply):
    """The bar dictionary as a Python implementation reads `reply`."""
    reply = reply.strip()
    columns = [[] for _ in KEYS]
    for line in reply.split("\n"):
        fields = line.split(" ")
        columns[0].append(datetime.datetime.strptime(fields[0] + " " + fields[1], FORMAT))
        columns[1].append(fields[2])
        for i in range(6):
            columns[2 + i].append(float(fields[3 + i]))
    return {"time": np.array(columns[0], dtype=object),
            "product": np.array(columns[1], dtype=str),
            **{k: np.array(c, dtype=np.float64) for k, c in zip(KEYS[2:], columns[2:])}}


def assert_same_bars(bars, expected):
    assert list(bars) == KEYS
    for key in KEYS:
        assert bars[key].dtype == expected[key].dtype, key
    assert bars["time"].tolist() == expected["time"].tolist()
    assert bars["product"].tolist() == expected["product"].tolist()
    for key in KEYS[2:]:  # bit for bit: -0.0 and NaN included
        assert bars[key].view(np.int64).tolist() == expected[key].view(np.int64).tolist(), key


@pytest.mark.parametrize("text", [
    "17500", "-0", "0.0", "-0.0", "007", "0.30000000000000004", "9007199254740993",
    "123456789012345678901234567890.123456789", "1" + "0" * 400, "0." + "0" * 330 + "1",
    "\t5", "5\x0b", "1_000", "1__0", "nan", "-NaN", "inf", "-Infinity", "1e5", "1E-5",
    "+1", ".5", "5.", "-.5", "١٢٣", "１２.５", "0x10", "", "-", "--1", "1.2.3", "1,5",
    "\u30005\u3000", "5\x00",
])
def test_numbers_read_as_float_reads_them(logged_in, vendor_web, text):
    vendor_web.reply(READY_BARS_PATH, f"2024-01-05 09:01:00 TXF {text} 2 3 4 5 6")
    expected = python_value(float, text)
    if isinstance(expected, type):
        with pytest.raises(expected):
            get()
    else:
        value = get()["open"][0]
        assert value == expected or (np.isnan(value) and np.isnan(expected))
        assert np.signbit(value) == np.signbit(expected)


@pytest.mark.parametrize("day, clock", [
    ("2024-01-05", "09:01:00"), ("2000-02-29", "23:59:59"), ("0001-01-01", "00:00:00"),
    ("9999-12-31", "23:59:59"), ("2024-1-5", "9:1:0"), ("2024-02-30", "10:00:00"),
    ("2023-02-29", "10:00:00"), ("1900-02-29", "10:00:00"), ("2024-00-10", "10:00:00"),
    ("2024-13-01", "10:00:00"), ("2024-01-00", "10:00:00"), ("2024-01-32", "10:00:00"),
    ("2024-01-05", "24:00:00"), ("2024-01-05", "23:60:00"), ("2024-01-05", "23:59:60"),
    ("2024-01-05", "23:59:61"), ("0000-01-01", "00:00:00"), ("２０２４-01-05", "09:01:00"),
    ("2024-01-05", "09:01:00\t"), ("2024/01/05", "09:01:00"), ("2024-01-05", "09:01"),
    ("24-01-05", "09:01:00"), ("12024-01-05", "09:01:00"), ("2024-01-05", "9:01:00"),
    ("2024-01-05", "09:01:00.5"), ("2024-01-05", "09:01:00\u3000"),
])
def test_date_times_read_as_strptime_reads_them(logged_in, vendor_web, day, clock):
    vendor_web.reply(READY_BARS_PATH, f"{day} {clock} TXF 1 2 3 4 5 6")
    expected = python_value(lambda t: datetime.datetime.strptime(t, FORMAT), f"{day} {clock}")
    if isinstance(expected, type):
        with pytest.raises(expected):
            get()
    else:
        [value] = get()["time"]
        assert type(value) is datetime.datetime and value == expected


@pytest.mark.parametrize("reply", [
    "\u3000-1\u2029", "\x1c\x85-1\xa0\x1f", "\u2003 -1\u205f",
])
def test_no_bars_with_unicode_white_space(logged_in, vendor_web, reply):
    vendor_web.reply(READY_BARS_PATH, reply)
    assert get() == "-1"


def test_a_large_reply_value_for_value(logged_in, vendor_web):
    import random

    rng = random.Random(7)
    start = datetime.datetime(1999, 12, 31, 23, 0)
    odd_numbers = ["1e3", "\t7", "-0", "1_5", "nan", ".25", "+3", "２"]
    lines = []
    for i in range(20_000):
        t = start + datetime.timedelta(minutes=37 * i, seconds=i % 60)
        day, clock = f"{t:%Y-%m-%d}", f"{t:%H:%M:%S}"
        if i % 97 == 0:
            day, clock = f"{t.year}-{t.month}-{t.day}", f"{t.hour}:{t.minute}:{t.second}"
        product = rng.choice(["TXF", "2330", "台指期", "MXF1", "x"])
        numbers = [repr(rng.uniform(-1e6, 1e6)), str(rng.randint(-10**12, 10**12)),
                   f"{rng.random():.{rng.randint(0, 17)}f}", repr(rng.random() * 10 ** rng.randint(-30, 30)),
                   rng.choice(odd_numbers), str(rng.randint(0, 9))]
        rng.shuffle(numbers)
        lines.append(" ".join([day, clock, product, *numbers]))
    reply = "\r\n " + "\n".join(lines) + " \n\u3000"
    vendor_web.reply(READY_BARS_PATH, reply)
    bars = get()
    assert bars["product"].dtype == np.dtype("<U4")
    assert_same_bars(bars, python_bars(reply))


def test_a_script_that_replaces_np_gets_its_arrays(logged_in, vendor_web, monkeypatch):
    made = []

    class Np:
        float64 = np.float64

        @staticmethod
        def array(values, dtype):
            made.append((values, dtype))
            return np.array(values, dtype=dtype)

    monkeypatch.setattr(TavGetKBar, "np", Np)
    vendor_web.reply(READY_BARS_PATH, LINE)
    bars = get()
    assert_same_bars(bars, python_bars(LINE))
    assert [dtype for _, dtype in made] == [object, str] + [np.float64] * 6
    assert all(type(values) is list for values, _ in made)
