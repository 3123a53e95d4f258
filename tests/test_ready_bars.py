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
