"""The native step iterators behind the modules' generators, and the native
objects a quote subscription shows: nothing a script does with them may
crash the interpreter, so each case runs in a child interpreter."""
import pytest

# Generators of each module that has them, made without a peer (nothing runs
# before the first item).
GENERATORS = {
    "TavQuote.ReceiveMQ": "from TavQuote import TavQuote\n"
                          "gen = TavQuote.__new__(TavQuote).ReceiveMQ()",
    "TavQuote.Describe": "from TavQuote import TavQuote\n"
                         "gen = TavQuote.__new__(TavQuote).Describe('Capital', 'match', 'A')",
    "SimbrookQuote.ReceiveMQ": "from SimbrookQuote import SimbrookQuote\n"
                               "gen = SimbrookQuote.__new__(SimbrookQuote).ReceiveMQ()",
    "backlane_db.gettick": "import backlane_db\n"
                           "gen = backlane_db.gettick('127.0.0.1:1', 'F', 'd', 't', 'p')",
    "TavGetKBar.GetIndicator": "import TavGetKBar\n"
                               "gen = TavGetKBar.GetIndicator(1, 'TXF', 'F', 0)",
}

MAKERS = """
import copy

def try_make(make):
    try:
        make()
        print("made")
    except TypeError:
        print("TypeError")

def try_all(kind):
    try_make(lambda: kind())
    try_make(lambda: kind.__new__(kind))
    try_make(lambda: object.__new__(kind))
"""


@pytest.mark.parametrize("generator", GENERATORS)
def test_a_step_object_cannot_be_made_from_python(python_child, generator):
    out = python_child(GENERATORS[generator] + MAKERS + """
steps = gen.gi_frame.f_locals["steps"]
try_all(type(steps))
try_make(lambda: copy.copy(steps))
gen.close()
print(gen.gi_frame, next(gen, "end"))
""")
    assert out == "TypeError\n" * 4 + "None end\n"


def test_the_context_and_socket_objects_cannot_be_made_from_python(python_child):
    out = python_child(MAKERS + """
from TavQuote import TavQuote
q = TavQuote.__new__(TavQuote)
print(list(q.ReceiveMQ()), q.context.closed, q.zsocket.closed)  # no port: set-up fails
try_all(type(q.context))
try_all(type(q.zsocket))
try_make(lambda: copy.copy(q.context))
q.is_quote = False
try:
    q._TavQuote__CheckLeaving(q.zsocket)
except TypeError as error:
    print(error)
print(q._TavQuote__CheckLeaving(q.context))
""")
    assert out == ("[] True True\n" + "TypeError\n" * 7 +
                   "context is not a messaging context\nNone\n")


# A publisher on a free port of the child that sends its messages once a
# subscription reaches it, and a helper that closes the step object of `gen`
# from inside one of its steps and tells what happened.
FEED = """
import threading
import zmq

context = zmq.Context()
pub = context.socket(zmq.XPUB)
port = pub.bind_to_random_port("tcp://127.0.0.1")

def publish(*payloads):
    def run():
        pub.recv()
        for payload in payloads:
            pub.send_multipart([b"t", payload.encode()])
    threading.Thread(target=run, daemon=True).start()

closed = []

def close_steps():
    # Once, from the thread that runs the generator.
    if closed or threading.current_thread() is not threading.main_thread():
        return
    try:
        gen.gi_frame.f_locals["steps"].close()
        closed.append("closed")
    except ValueError as error:
        closed.append(f"{type(error).__name__}: {error}")
    print(closed[0])
"""

CLOSE_DURING_NEXT = {
    # The subscription flag tested before a receive.
    "TavQuote is_quote": """
from TavQuote import TavQuote

class Flag:
    def __bool__(self):
        close_steps()
        return True

q = TavQuote.__new__(TavQuote)
q.port, q.table, q.prod_list, q.is_quote = port, "t", ["A"], Flag()
gen = q.ReceiveMQ()
publish("1,A,x")
print(next(gen))
q.is_quote = False
print(next(gen, "end"))
""",
    # The product test of a received row.
    "TavQuote prod_list": """
from TavQuote import TavQuote

class Products(list):
    def __contains__(self, code):
        close_steps()
        return code in list(self)

q = TavQuote.__new__(TavQuote)
q.port, q.table, q.prod_list, q.is_quote = port, "t", Products(["A"]), True
gen = q.ReceiveMQ()
publish("1,A,x", "2,A,y")
print(next(gen))
print(next(gen))
q.is_quote = False
""",
    "SimbrookQuote prod_list": """
from SimbrookQuote import SimbrookQuote

class Products(list):
    def __contains__(self, code):
        close_steps()
        return code in list(self)

q = SimbrookQuote.__new__(SimbrookQuote)
q.port, q.table, q.prod_list = port, "t", Products(["A"])
gen = q.ReceiveMQ()
publish("1,A", "2,A")
print(next(gen))
print(next(gen))
q.EndDescribe()
""",
    # The login check at the first step.
    "backlane_db gettick": """
import urllib.error
import backlane_db

def check():
    close_steps()
    return 0

backlane_db._check = check
gen = backlane_db.gettick("127.0.0.1:1", "F", "d", "t", "p")
try:
    next(gen)
except urllib.error.URLError:
    print("URLError")
""",
}

CLOSE_DURING_NEXT_OUT = {
    "TavQuote is_quote": "['1', 'A', 'x']\nend\n",
    "TavQuote prod_list": "['1', 'A', 'x']\n['2', 'A', 'y']\n",
    "SimbrookQuote prod_list": "['1', 'A']\n['2', 'A']\n",
    "backlane_db gettick": "URLError\n",
}


@pytest.mark.parametrize("case", CLOSE_DURING_NEXT)
def test_closing_a_step_object_while_it_runs_is_refused(python_child, case):
    """As a running generator refuses it: the call raises ValueError and the
    step goes on undisturbed."""
    out = python_child(FEED + CLOSE_DURING_NEXT[case])
    assert out == "ValueError: generator already executing\n" + CLOSE_DURING_NEXT_OUT[case]
