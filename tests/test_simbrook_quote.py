import os
import signal
import subprocess
import threading
import time

import pytest

import SimbrookQuote as module
from peers.process import find_processes, running_process
from peers.simbrook import IMAGE_NAME as SIMBROOK_IMAGE
from SimbrookQuote import SimbrookQuote

PORT = 7788


@pytest.fixture
def sim(simbrook_process, simbrook_quotes):
    return SimbrookQuote()


def zmq_threads():
    """The messaging layer's background threads of this process."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return sum(name.startswith("ZMQbg") for name in names)


def subscribed(publisher):
    return publisher.subscriptions[PORT]


def later(seconds, fn, *args):
    timer = threading.Timer(seconds, fn, args)
    timer.start()
    return timer


# -- module, class and construction ------------------------------------------

def test_module_and_class_shape(sim):
    assert SimbrookQuote.__bases__ == (object,)
    methods = [name for name in vars(SimbrookQuote) if callable(vars(SimbrookQuote)[name])]
    assert methods == ["__init__", "ReceiveMQ", "Describe", "EndDescribe", "DescribeLast"]
    assert vars(sim) == {}
    assert module.subprocess is subprocess
    assert sim.EndDescribe() is None
    assert vars(sim) == {"is_quote": False}


def test_construction_fails_when_the_simulator_is_not_running(capsys):
    assert find_processes(SIMBROOK_IMAGE) == []
    with pytest.raises(subprocess.CalledProcessError) as raised:
        SimbrookQuote()
    assert (raised.value.returncode, raised.value.cmd, raised.value.output) == \
        (1, "tasklist | findstr Simbrook", b"")
    assert capsys.readouterr().out == ""


def test_any_process_name_holding_the_name_passes(capsys):
    with running_process("MySimbrookX"):
        assert vars(SimbrookQuote()) == {}
    assert capsys.readouterr().out == ""


# -- Describe and the topics ----------------------------------------------------

@pytest.mark.parametrize("table, topic", [
    ("match", "I020"), ("commission", "I030"), ("updn5", "I080"),
    ("I020", "I020"), ("Match", "Match"), ("UPDN5", "UPDN5"), ("", ""),
])
def test_describe_maps_the_table_and_subscribes_at_the_first_row(sim, simbrook_quotes,
                                                                  table, topic):
    simbrook_quotes.send_on_subscribe(PORT, (topic + "x", "t,A,1"))
    rows = sim.Describe(None, table, "A, B")
    assert vars(sim) == {"port": 7788, "table": topic, "prod_list": ["A", " B"]}
    time.sleep(0.1)
    assert subscribed(simbrook_quotes) == []
    assert next(rows) == ["t", "A", "1"]
    assert sim.is_quote is True
    assert subscribed(simbrook_quotes) == [b"\x01" + topic.encode()]
    rows.close()


def test_bad_messages_are_dropped_and_the_subscription_goes_on(sim, simbrook_quotes):
    simbrook_quotes.send_on_subscribe(
        PORT,
        ("I020",),                   # one frame
        ("I020", "1,A,x", "more"),   # three frames
        ("I020", b"1,A,\xff"),       # not UTF-8
        ("I020", "no comma"),
        ("I020", "1,B,x"),           # not listed
        ("I020", "1, A"),            # not listed: the blank counts
        ("I020", "1,A"),             # two fields are enough
        ("I020", "2,A,,x"))
    rows = sim.Describe("any", "match", "A")
    assert next(rows) == ["1", "A"]
    assert next(rows) == ["2", "A", "", "x"]
    rows.close()


def test_an_error_thrown_in_is_dropped(sim, simbrook_quotes):
    simbrook_quotes.send_on_subscribe(PORT, ("I020", "1,A"), ("I020", "2,A"))
    rows = sim.Describe("any", "I020", "A")
    assert next(rows) == ["1", "A"]
    assert rows.throw(ValueError("x")) == ["2", "A"]
    rows.close()


def no_describe(sim):
    pass


def table_not_text(sim):
    sim.Describe("any", "match", "A")
    sim.table = 5


def port_not_a_port(sim):
    sim.Describe("any", "match", "A")
    sim.port = "x"


def topic_read_fails_once(first_read):
    """The topic is read for its length before anything is opened, then to
    subscribe: a missing one is left to the second read, any other error of
    the first (a signal's KeyboardInterrupt, MemoryError) reaches the script."""
    def setup(sim):
        class Quote(SimbrookQuote):
            reads = 0

            @property
            def table(self):
                Quote.reads += 1
                if Quote.reads == 1:
                    raise first_read
                return 5            # not text: TypeError at the second read

        sim.port = PORT
        sim.__class__ = Quote
    return setup


@pytest.mark.parametrize("setup, error", [
    (no_describe, AttributeError),
    (table_not_text, TypeError),
    (port_not_a_port, OSError),
    (topic_read_fails_once(AttributeError), TypeError),
    (topic_read_fails_once(KeyboardInterrupt), KeyboardInterrupt),
    (topic_read_fails_once(MemoryError), MemoryError),
])
def test_a_failing_first_step_reaches_the_script(sim, simbrook_quotes, setup, error):
    setup(sim)
    before = zmq_threads()
    rows = sim.ReceiveMQ()
    with pytest.raises(error):
        next(rows)
    assert next(rows, "end") == "end"
    assert "is_quote" not in vars(sim)
    assert zmq_threads() == before


def test_a_topic_at_the_length_bound_is_subscribed(sim, simbrook_quotes):
    table = "\u6210" * 1365 + "x"       # 4096 bytes in UTF-8
    simbrook_quotes.send_on_subscribe(PORT, (table, "1,A"))
    rows = sim.Describe("any", table, "A")
    assert next(rows) == ["1", "A"]
    assert subscribed(simbrook_quotes) == [b"\x01" + table.encode()]
    rows.close()


def test_a_topic_too_long_is_refused_before_any_socket(python_child):
    # libzmq would overflow its reaper thread's stack releasing the
    # subscription of the longest of these.
    out = python_child("""
        import os
        from SimbrookQuote import SimbrookQuote

        def zmq_threads():
            return sum(open(f"/proc/self/task/{t}/comm").read().startswith("ZMQbg")
                       for t in os.listdir("/proc/self/task"))

        q = SimbrookQuote.__new__(SimbrookQuote)
        for table in ["x" * 4097, "\u6210" * 1366, "x" * 200_000]:
            rows = q.Describe("any", table, "A")
            try:
                next(rows)
            except ValueError as error:
                print(error)
            print(next(rows, "end"), sorted(vars(q)), zmq_threads())
        """)
    assert out == "".join(
        f"the topic is {size} bytes long; a subscription takes at most 4096\n"
        "end ['port', 'prod_list', 'table'] 0\n" for size in (4097, 4098, 200_000))


# A script's Describe may return any iterable; DescribeLast takes it as a
# `for` loop does and closes it only when it has a close().
SCRIPT_DESCRIBE = """
from SimbrookQuote import SimbrookQuote

class Mock(SimbrookQuote):
    def Describe(self, broker, table, prod):
        print("Describe", broker, table, prod)
        return ROWS

def own():
    try:
        yield ["1", "A"]
        yield ["2", "A"]
    finally:
        print("own closed")

ROWS = %s
q = Mock.__new__(Mock)
try:
    print(q.DescribeLast("b", "match", "A"), vars(q))
except TypeError as error:
    print("TypeError:", error)
"""


@pytest.mark.parametrize("rows, out", [
    ('[["1", "A"], ["2", "A"]]', "['1', 'A'] {'is_quote': False}\n"),
    ('iter([["1", "A"], ["2", "A"]])', "['1', 'A'] {'is_quote': False}\n"),
    ('own()', "own closed\n['1', 'A'] {'is_quote': False}\n"),
    ('[]', "None {}\n"),
    ('5', "TypeError: 'int' object is not iterable\n"),
])
def test_describe_last_takes_any_iterable_of_the_script(python_child, rows, out):
    assert python_child(SCRIPT_DESCRIBE % rows) == "Describe b I020 A\n" + out


# -- ending ---------------------------------------------------------------------

def test_end_describe_before_the_first_row_has_no_effect(sim, simbrook_quotes):
    simbrook_quotes.send_on_subscribe(PORT, ("I020", "1,A"))
    rows = sim.Describe("any", "match", "A")
    sim.EndDescribe()
    assert next(rows) == ["1", "A"]
    assert sim.is_quote is True
    rows.close()


def test_end_describe_inside_the_loop(sim, simbrook_quotes):
    simbrook_quotes.send_on_subscribe(PORT, ("I020", "1,A"), ("I020", "2,A"))
    before = zmq_threads()
    got = []
    for row in sim.Describe("any", "match", "A"):
        got.append(row)
        sim.EndDescribe()
    assert got == [["1", "A"]]
    assert zmq_threads() == before


@pytest.mark.parametrize("payload, rows_after", [("2,A", [["2", "A"]]), ("2,B", [])])
def test_end_describe_from_another_thread_takes_effect_at_the_next_message(
        sim, simbrook_quotes, payload, rows_after):
    simbrook_quotes.send_on_subscribe(PORT, ("I020", "1,A"))
    rows = sim.Describe("any", "match", "A")
    assert next(rows) == ["1", "A"]
    timers = [later(0.1, sim.EndDescribe),
              later(0.6, simbrook_quotes.send, PORT, "I020", payload)]
    started = time.monotonic()
    assert list(rows) == rows_after
    assert time.monotonic() - started >= 0.5
    for timer in timers:
        timer.join()


def test_break_closes_the_socket_at_once(sim, simbrook_quotes):
    simbrook_quotes.send_on_subscribe(PORT, ("I020", "1,A"), ("I020", "2,A"))
    before = zmq_threads()
    rows = sim.Describe("any", "match", "A")
    for row in rows:
        break
    assert zmq_threads() > before
    started = time.monotonic()
    del rows
    assert time.monotonic() - started < 0.5
    assert zmq_threads() == before
    assert sim.is_quote is True


def test_describe_last_returns_the_first_row_and_closes(sim, simbrook_quotes):
    simbrook_quotes.send_on_subscribe(PORT, ("I030", "1,B,x"), ("I030", "1,A"), ("I030", "2,A"))
    before = zmq_threads()
    assert sim.DescribeLast("any", "commission", "A") == ["1", "A"]
    assert sim.is_quote is False
    assert zmq_threads() == before
    assert subscribed(simbrook_quotes)[0] == b"\x01I030"


def test_describe_last_ended_from_another_thread(sim, simbrook_quotes):
    timers = [later(0.1, sim.EndDescribe),
              later(0.4, simbrook_quotes.send, PORT, "I020", "1,B")]
    assert sim.DescribeLast("any", "match", "A") is None
    for timer in timers:
        timer.join()


def test_a_later_describe_changes_the_filter_and_one_end_ends_both(sim, simbrook_quotes):
    simbrook_quotes.send_on_subscribe(PORT, ("I020", "1,A"))
    first = sim.Describe("any", "match", "A")
    assert next(first) == ["1", "A"]
    simbrook_quotes.send_on_subscribe(PORT, ("I020", "2,A"), ("I020", "3,B"))
    second = sim.Describe("any", "match", "B")
    assert next(second) == ["3", "B"]
    assert next(first) == ["3", "B"]
    sim.EndDescribe()
    assert next(first, "end") == "end" and next(second, "end") == "end"


def test_ctrl_c_stops_a_blocked_subscription(sim, simbrook_quotes):
    simbrook_quotes.send_on_subscribe(PORT, ("I020", "1,A"))
    rows = sim.Describe("any", "match", "A")
    assert next(rows) == ["1", "A"]
    before = zmq_threads()
    timer = later(0.3, os.kill, os.getpid(), signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        next(rows)
    timer.join()
    assert zmq_threads() < before
