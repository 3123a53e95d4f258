import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import TavQuote as module
from TavQuote import TavQuote

PORT = 17789  # "Capital" and "Capital_Future"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BROKER_PORT = [
    ("Simulator", 17788), ("Capital", 17789), ("Yuanta", 17792), ("Kgi", 17791),
    ("Kgi_Future", 17790), ("Masterlink_Future", 17794), ("Capital_Future", 17789),
    ("Concord_Future", 17793), ("Simulator_Stock", 17795), ("Sinopac_Future", 17796),
    ("Yuanta_Future", 17797),
]


@pytest.fixture
def quote(tavrin_process, tavrin_quotes):
    q = TavQuote()
    yield q
    q.EndDescribe()  # lets every watcher of the test end


def last_peer(quotes, port=PORT):
    return quotes.last.peer(port)


def on_subscribe(quotes, *messages, port=PORT):
    """Messages the publisher sends once the next subscription reaches it."""
    quotes.publisher.send_on_subscribe(port, *messages)


def watchers(q):
    return [t for t in threading.enumerate()
            if getattr(getattr(t, "_target", None), "__self__", None) is q]


# -- module and class --------------------------------------------------------

def test_module_and_class_shape(quote):
    assert list(module.broker_port.items()) == BROKER_PORT
    assert TavQuote.__bases__ == (object,)
    methods = [name for name in vars(TavQuote) if callable(vars(TavQuote)[name])]
    assert methods == ["__init__", "_TavQuote__CheckLeaving", "ReceiveMQ", "_TavQuote__GetLast",
                       "Describe", "Subscribe", "EndDescribe", "EndSubscribe", "DescribeLast",
                       "SubscribeLast"]
    assert vars(quote) == {"context": None}
    assert quote.EndDescribe() is None
    assert vars(quote) == {"context": None, "is_quote": False}


def test_construction_without_the_application(no_tavrin, capsys):
    with pytest.raises(SystemExit) as raised:
        TavQuote()
    assert raised.value.code == -1
    assert capsys.readouterr().out == "Tavrin尚未開啟\n"


# -- ports and the last quote ------------------------------------------------

@pytest.mark.parametrize("broker, port", BROKER_PORT)
def test_last_quote_goes_to_the_quote_port_minus_1000(quote, tavrin_quotes, broker, port):
    peer = last_peer(tavrin_quotes, port)
    peer.answer("t,P,1")
    assert quote.DescribeLast(broker, "match", "P") == ["t", "P", "1"]
    assert peer.received == [b"match_P"]


def test_broker_port_is_read_at_each_call(quote, tavrin_quotes, monkeypatch):
    monkeypatch.setitem(module.broker_port, "Mine", 17796)
    last_peer(tavrin_quotes, 17796).answer("x")
    assert quote.SubscribeLast("Mine", "t", "p") == ["x"]
    assert last_peer(tavrin_quotes, 17796).received == [b"t_p"]
    monkeypatch.setattr(module, "broker_port", {"Other": 17797})
    with pytest.raises(KeyError):
        quote.DescribeLast("Capital", "t", "p")
    monkeypatch.delattr(module, "broker_port")
    with pytest.raises(NameError):
        quote.DescribeLast("Other", "t", "p")


@pytest.mark.parametrize("broker", ["capital", "CAPITAL", "Capital ", ""])
def test_unknown_broker_is_a_key_error_before_sending(quote, tavrin_quotes, broker):
    with pytest.raises(KeyError) as raised:
        quote.DescribeLast(broker, "match", "P")
    assert raised.value.args == (broker,)
    with pytest.raises(KeyError):
        quote.SubscribeLast(broker, "match", "P")
    time.sleep(0.1)
    assert all(not p.received for p in tavrin_quotes.last.peers.values())


@pytest.mark.parametrize("table, prod, sent", [
    ("match", "TXF", b"match_TXF"),
    ("match", "", b"match_"),
    ("", "A,B", b"_A,B"),
    (" 成交 ", " 台指 ", " 成交 _ 台指 ".encode()),
])
@pytest.mark.parametrize("reply, row", [
    ("a,b", ["a", "b"]),
    ("abc", ["abc"]),
    ("", [""]),
    ("a,,b,c\n", ["a", "", "b", "c\n"]),
    (" a , b\r\n", [" a ", " b\r\n"]),
    ("時間,台指,1", ["時間", "台指", "1"]),
])
def test_last_quote_request_and_reply(quote, tavrin_quotes, table, prod, sent, reply, row):
    peer = last_peer(tavrin_quotes)
    peer.answer(reply)
    got = quote.DescribeLast("Capital", table, prod)
    assert got == row and all(type(f) is str for f in got)
    assert peer.received == [sent]


def test_private_last_quote_returns_the_reply_untouched(quote, tavrin_quotes):
    last_peer(tavrin_quotes).answer("\na,b\n")
    assert quote._TavQuote__GetLast(PORT - 1000, "k") == "\na,b\n"
    assert last_peer(tavrin_quotes).received == [b"k"]


def test_last_quote_failures(quote, tavrin_quotes):
    peer = last_peer(tavrin_quotes)
    with pytest.raises(TypeError):
        quote.DescribeLast("Capital", 1, "P")
    with pytest.raises(TypeError):
        quote.DescribeLast("Capital", "t", None)
    peer.answer(b"\xe5\x8f")
    with pytest.raises(UnicodeDecodeError):
        quote.DescribeLast("Capital", "t", "P")
    assert peer.received == [b"t_P"]


def test_a_missing_last_quote_service_is_connection_refused(tavrin_process, tavrin_quotes):
    q = TavQuote()
    tavrin_quotes.last.peer(PORT).stop()
    with pytest.raises(ConnectionRefusedError):
        q.DescribeLast("Capital", "t", "P")
    rows = q.Describe("Capital", "t", "P")
    with pytest.raises(ConnectionRefusedError):
        next(rows)
    assert next(rows, "end") == "end"
    assert q.context is None and "zsocket" not in vars(q)


# -- Describe: start and snapshot ---------------------------------------------

def test_describe_does_nothing_before_the_first_row(quote, tavrin_quotes):
    rows = quote.Describe("nobody", 1, 2)
    assert vars(quote) == {"context": None}
    with pytest.raises(KeyError) as raised:
        next(rows)
    assert raised.value.args == ("nobody",)
    assert vars(quote) == {"context": None, "is_quote": True}
    assert next(rows, "end") == "end"


def test_a_key_error_keeps_the_earlier_subscription(quote, tavrin_quotes):
    quote.port, quote.table, quote.prod_list = 1, "t", ["p"]
    quote.is_quote = False
    with pytest.raises(KeyError):
        next(quote.Subscribe("capital", "match", "A"))
    assert (quote.is_quote, quote.port, quote.table, quote.prod_list) == (True, 1, "t", ["p"])


def test_snapshot_rules_and_end_during_the_snapshot(quote, tavrin_quotes):
    peer = last_peer(tavrin_quotes)
    peer.answer("1,A,x")
    peer.answer("1,B")          # two fields: skipped
    peer.answer("1,A,y,z")      # a code listed twice is asked twice
    peer.answer("")
    rows = quote.Describe("Capital_Future", "match", "A,B,A, B")
    assert next(rows) == ["1", "A", "x"]
    assert (quote.is_quote, quote.port, quote.table, quote.prod_list) == \
        (True, 17789, "match", ["A", "B", "A", " B"])
    quote.EndDescribe()         # the rest of the snapshot still comes, then the end
    assert list(rows) == [["1", "A", "y", "z"]]
    assert peer.received == [b"match_A", b"match_B", b"match_A", b"match_ B"]
    assert quote.context is None and "zsocket" not in vars(quote)
    assert watchers(quote) == []
    assert tavrin_quotes.publisher.subscriptions[PORT] == []


# -- the live phase -------------------------------------------------------------

def test_live_rows_are_filtered_by_product_and_field_count(quote, tavrin_quotes):
    on_subscribe(tavrin_quotes,
                 ("match", "1,A,x"),
                 ("match", "1,C,x"),         # not listed
                 ("match", "1,B"),           # two fields
                 ("match", "1,b,x"),         # case matters
                 ("match", "1, B,x"),        # listed with its blank
                 ("match", "1,B,x,,"),
                 ("matchmore", "2,A,x"),     # the topic is a prefix match
                 ("match", "last"))          # no field 1: ends the subscription
    rows = quote.Describe("Capital", "match", "A, B,B")
    got = list(rows)
    assert got == [["1", "A", "x"], ["1", " B", "x"], ["1", "B", "x", "", ""], ["2", "A", "x"]]
    # The ended subscription's unsubscribe may or may not have arrived yet.
    heard = tavrin_quotes.publisher.subscriptions[PORT]
    assert [s for s in heard if s[:1] == b"\x01"] == [b"\x01match"]
    assert quote.context.closed and quote.zsocket.closed
    assert quote.is_quote is True


def test_a_receive_mq_of_the_script_is_heard(quote, tavrin_quotes, monkeypatch):
    class Own(TavQuote):
        def ReceiveMQ(self):
            yield ["own", self.table]

    peer = last_peer(tavrin_quotes)
    peer.answer("")
    own = Own()
    assert list(own.Describe("Capital", "match", "A")) == [["own", "match"]]
    peer.answer("")
    monkeypatch.setattr(quote, "ReceiveMQ", lambda: iter([["instance"]]), raising=False)
    assert list(quote.Describe("Capital", "match", "A")) == [["instance"]]


# A script's ReceiveMQ may return any iterable; the subscription takes it as
# `yield from` does and closes it only when it has a close().
SCRIPT_LIVE = """
from TavQuote import TavQuote

class Mock(TavQuote):
    def DescribeLast(self, broker, table, prod):
        return ["t", prod]                  # two fields: no snapshot row
    def ReceiveMQ(self):
        return LIVE

def own():
    try:
        yield ["1", "A", "x"]
        yield ["2", "A", "y"]
    finally:
        print("own closed")

LIVE = %s
rows = Mock.__new__(Mock).Describe("Capital", "match", "A")
try:
    print(next(rows))
    rows.close()
    print(next(rows, "end"))
except TypeError as error:
    print("TypeError:", error)
"""


@pytest.mark.parametrize("live, out", [
    ('[["1", "A", "x"], ["2", "A", "y"]]', "['1', 'A', 'x']\nend\n"),
    ('iter([["1", "A", "x"], ["2", "A", "y"]])', "['1', 'A', 'x']\nend\n"),
    ('own()', "['1', 'A', 'x']\nown closed\nend\n"),
    ('5', "TypeError: 'int' object is not iterable\n"),
    ('None', "TypeError: 'NoneType' object is not iterable\n"),
])
def test_a_receive_mq_of_the_script_may_return_any_iterable(python_child, live, out):
    assert python_child(SCRIPT_LIVE % live) == out


def test_the_live_phase_uses_the_broker_port_and_table_as_topic(quote, tavrin_quotes):
    port = 17794
    tavrin_quotes.publisher.send_on_subscribe(port, ("commission", "9,P,1"), ("x", "y"))
    rows = quote.Describe("Masterlink_Future", "commission", "P")
    assert next(rows) == ["9", "P", "1"]
    assert tavrin_quotes.publisher.subscriptions[port] == [b"\x01commission"]
    assert all(not tavrin_quotes.publisher.subscriptions[p]
               for p in tavrin_quotes.publisher.ports if p != port)


@pytest.mark.parametrize("ending", [
    ("match",),                        # one frame
    ("match", "1,A,x", "more"),        # three frames
    ("match", "no comma"),
    ("match", b"1,A,\xff"),            # not UTF-8
    ("match", b"1,\xe5\x8f,x"),
])
def test_a_bad_message_ends_the_subscription_quietly(quote, tavrin_quotes, ending):
    on_subscribe(tavrin_quotes, ("match", "1,A,x"), ending, ("match", "2,A,x"))
    rows = quote.Describe("Capital", "match", "A")
    assert next(rows) == ["1", "A", "x"]
    assert next(rows, "end") == "end"
    assert quote.zsocket.closed and quote.context.closed
    assert quote.is_quote is True
    assert len(watchers(quote)) == 1     # the watcher polls on until the flag is cleared


def test_end_describe_inside_the_loop(quote, tavrin_quotes):
    on_subscribe(tavrin_quotes, ("match", "1,A,x"), ("match", "2,A,x"))
    got = []
    for row in quote.Describe("Capital", "match", "A"):
        got.append(row)
        quote.EndSubscribe()
    assert got == [["1", "A", "x"]]
    assert quote.zsocket.closed and quote.context.closed


def test_end_describe_from_another_thread_ends_a_blocked_receive(quote, tavrin_quotes):
    on_subscribe(tavrin_quotes, ("match", "1,A,x"))
    rows = quote.Describe("Capital", "match", "A")
    assert next(rows) == ["1", "A", "x"]
    watcher, = watchers(quote)
    assert watcher.daemon is False
    assert watcher._target == quote._TavQuote__CheckLeaving
    assert watcher._args == (quote.context,)
    timer = threading.Timer(0.2, quote.EndDescribe)
    timer.start()
    started = time.monotonic()
    assert next(rows, "end") == "end"
    took = time.monotonic() - started
    timer.join()
    assert 0.2 <= took < 1.6
    assert quote.zsocket.closed and quote.context.closed
    watcher.join(0.5)
    assert not watcher.is_alive()


def test_break_closes_the_socket_and_leaves_the_flag(quote, tavrin_quotes):
    on_subscribe(tavrin_quotes, ("match", "1,A,x"), ("match", "2,A,x"))
    rows = quote.Describe("Capital", "match", "A")
    for row in rows:
        break
    socket, context = quote.zsocket, quote.context
    assert not socket.closed
    del rows, row
    assert socket.closed and context.closed
    assert quote.is_quote is True
    assert len(watchers(quote)) == 1


@pytest.mark.parametrize("error", [ValueError("x"), KeyboardInterrupt()])
def test_an_error_thrown_in_ends_the_live_phase_quietly(quote, tavrin_quotes, error):
    on_subscribe(tavrin_quotes, ("match", "1,A,x"), ("match", "2,A,x"))
    quote.port, quote.table, quote.prod_list, quote.is_quote = PORT, "match", ["A"], True
    live = quote.ReceiveMQ()
    assert next(live) == ["1", "A", "x"]
    with pytest.raises(StopIteration):
        live.throw(error)
    assert quote.zsocket.closed and quote.context.closed


def test_two_subscriptions_share_the_flag_and_the_product_list(quote, tavrin_quotes):
    on_subscribe(tavrin_quotes, ("match", "1,A,first"))
    first = quote.Describe("Capital", "match", "A")
    assert next(first) == ["1", "A", "first"]
    first_socket = quote.zsocket
    on_subscribe(tavrin_quotes, ("match", "2,A,x"), ("match", "3,B,y"))
    second = quote.Describe("Capital", "match", "B")
    assert next(second) == ["3", "B", "y"]
    assert quote.prod_list == ["B"] and quote.zsocket is not first_socket
    assert next(first) == ["3", "B", "y"]    # now filtered by the new list
    quote.EndDescribe()
    assert next(first, "end") == "end" and next(second, "end") == "end"
    assert first_socket.closed and quote.zsocket.closed


def test_receive_mq_without_describe_ends_without_rows(quote):
    before = threading.active_count()
    assert list(quote.ReceiveMQ()) == []
    assert quote.context.closed and quote.zsocket.closed
    assert threading.active_count() == before


@pytest.mark.parametrize("port, table", [("x", "match"), (-1, "match"), (PORT, b"match"),
                                         (PORT, None)])
def test_a_setup_failure_ends_without_rows(quote, tavrin_quotes, port, table):
    quote.port, quote.table, quote.prod_list, quote.is_quote = port, table, ["A"], True
    assert list(quote.ReceiveMQ()) == []
    assert quote.context.closed and quote.zsocket.closed
    assert watchers(quote) == []


def test_a_topic_at_the_length_bound_is_subscribed(quote, tavrin_quotes):
    table = "x" * 4096
    on_subscribe(tavrin_quotes, (table, "1,A,x"))
    quote.port, quote.table, quote.prod_list, quote.is_quote = PORT, table, ["A"], True
    rows = quote.ReceiveMQ()
    assert next(rows) == ["1", "A", "x"]
    assert tavrin_quotes.publisher.subscriptions[PORT] == [b"\x01" + table.encode()]
    rows.close()


def test_a_topic_too_long_is_refused_before_any_socket(python_child):
    # libzmq would overflow its reaper thread's stack releasing the
    # subscription of the longest of these.
    out = python_child("""
        from TavQuote import TavQuote
        for table in ["x" * 4097, "\u6210" * 1366, "x" * 200_000]:
            q = TavQuote.__new__(TavQuote)
            q.context = None
            q.port, q.table, q.prod_list, q.is_quote = 17789, table, ["A"], True
            rows = q.ReceiveMQ()
            try:
                next(rows)
            except ValueError as error:
                print(error)
            print(next(rows, "end"), sorted(vars(q)))
            q.is_quote = False
        """)
    keys = "['context', 'is_quote', 'port', 'prod_list', 'table']"
    assert out == "".join(
        f"the topic is {size} bytes long; a subscription takes at most 4096\nend {keys}\n"
        for size in (4097, 4098, 200_000))


def test_the_watcher_shuts_down_only_its_own_context(quote, tavrin_quotes):
    on_subscribe(tavrin_quotes, ("match", "1,A,x"))
    rows = quote.Describe("Capital", "match", "A")
    assert next(rows) == ["1", "A", "x"]
    own = quote.context
    quote.EndDescribe()
    quote.context = None
    quote._TavQuote__CheckLeaving(own)     # at once: the flag is clear
    assert next(rows, "end") == "end"
    assert own.closed
    quote._TavQuote__CheckLeaving(own)     # after termination: nothing
    assert quote._TavQuote__CheckLeaving() is None


def test_ctrl_c_stops_a_blocked_subscription(quote, tavrin_quotes):
    on_subscribe(tavrin_quotes, ("match", "1,A,x"))
    rows = quote.Describe("Capital", "match", "A")
    assert next(rows) == ["1", "A", "x"]
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        next(rows)
    timer.join()
    assert quote.zsocket.closed and quote.context.closed


# -- process exit ---------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys, threading
    from TavQuote import TavQuote
    mode = sys.argv[1]
    q = TavQuote()

    def run():
        for row in q.Describe("Capital", "match", "A"):
            print(row, flush=True)
            break
        if mode == "end":
            q.EndDescribe()

    if mode == "daemon":
        t = threading.Thread(target=run, daemon=True)
        t.start()
        t.join()
    else:
        run()
    print("done", flush=True)
""")


@pytest.mark.parametrize("mode, exits", [("end", True), ("break", False), ("daemon", True)])
def test_the_process_waits_for_the_watcher_until_the_end(tavrin_process, tavrin_quotes,
                                                         mode, exits):
    on_subscribe(tavrin_quotes, ("match", "1,A,x"))
    env = dict(os.environ, PYTHONPATH=ROOT)
    child = subprocess.Popen([sys.executable, "-c", CHILD, mode], env=env,
                             stdout=subprocess.PIPE, text=True)
    try:
        if exits:
            out, _ = child.communicate(timeout=10)
            assert (child.returncode, out) == (0, "['1', 'A', 'x']\ndone\n")
        else:
            with pytest.raises(subprocess.TimeoutExpired):
                child.communicate(timeout=2.5)
            assert child.poll() is None
    finally:
        child.kill()
        child.communicate()
