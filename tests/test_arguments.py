"""Arguments bound as the interpreter binds a Python function's: each wrong
call fails with the message that a pure-Python function of the same
signature gives, before the native code runs. Every public callable tells
its signature and what to pass."""
import importlib
import inspect
import pydoc
import re
import types

import pytest

import backlane_db
import FetchMarketInfo as fetch_market_info_module
import TavCommand as tav_command_module
import TavGetKBar


# Pure-Python twins of the native callables, with the same names and signatures.
class TavCommand:
    def __init__(self):
        pass

    def Order(self, broker, prodid, bs, price, qty, timetype, ordertype, daytrade="0",
              anc=""):
        pass

    def __SendMsg(self, msg, flag):
        pass


def GetKBar(numbers, product, type, day_night, ktype="D"):
    pass


def FetchMarketInfo(table, arg1, arg2="", arg3=""):
    pass


def _check():
    pass


def insert_to_client_db(item, odate, otime, oprice, bors, number, cdate, ctime, cprice, tax,
                        fee, pid, id):
    pass


NativeTavCommand = tav_command_module.TavCommand
# Instances made without __init__, so no running application is needed.
native_client = NativeTavCommand.__new__(NativeTavCommand)
twin_client = TavCommand()

PAIRS = {
    "GetKBar": (TavGetKBar.GetKBar, GetKBar),
    "FetchMarketInfo": (fetch_market_info_module.FetchMarketInfo, FetchMarketInfo),
    "_check": (backlane_db._check, _check),
    "insert_to_client_db": (backlane_db.insert_to_client_db, insert_to_client_db),
    "Order": (native_client.Order, twin_client.Order),
    "class Order": (NativeTavCommand.Order, TavCommand.Order),
    "__SendMsg": (native_client._TavCommand__SendMsg, twin_client._TavCommand__SendMsg),
    "class": (NativeTavCommand, TavCommand),
}

WRONG_CALLS = [
    ("GetKBar", ("5", "TXF", "F"), {}),
    ("GetKBar", ("5",), {}),
    ("GetKBar", ("5", "TXF"), {}),
    ("GetKBar", (), {"ktype": "D"}),
    ("GetKBar", ("5", "TXF", "F", "0"), {"bogus": 1}),
    ("GetKBar", ("5", "TXF", "F", "0", "D", "x"), {}),
    ("GetKBar", ("5", "TXF", "F", "0"), {"product": "TXF"}),
    ("GetKBar", ("5", "TXF", "F", "0", "D", "x"), {"numbers": "5"}),
    ("GetKBar", ("5", "TXF", "F", "0", "D", "x"), {"bogus": 1}),
    ("GetKBar", ("5",), {"bogus": 1, "product": "x"}),
    ("GetKBar", (), {"numbers": "5", "day_night": "0"}),
    ("GetKBar", (), {1: 2}),
    ("FetchMarketInfo", (), {}),
    ("FetchMarketInfo", ("t", "1", "2", "3", "4"), {}),
    ("FetchMarketInfo", ("t",), {"arg3": "3"}),
    ("_check", (1,), {}),
    ("_check", (1, 2), {}),
    ("_check", (), {"x": 1}),
    ("insert_to_client_db", tuple("abcdefghijkl"), {}),
    ("insert_to_client_db", tuple("abcdefghijklmn"), {}),
    ("insert_to_client_db", tuple("abc"), {"fee": "1"}),
    ("insert_to_client_db", tuple("abcdefghijklm"), {"id": "1"}),
    ("Order", (), {}),
    ("Order", ("Capital_Future", "TXF", "B", "100", "1", "ROD"), {}),
    ("Order", tuple("abcdefghij"), {}),
    ("Order", ("Capital_Future",), {"broker": "x"}),
    ("Order", ("Capital_Future", "TXF", "B", "100", "1", "ROD", "LMT"), {"bogus": 1}),
    ("Order", ("Capital_Future", "TXF", "B", "100", "1", "ROD", "LMT"), {"self": 1}),
    ("class Order", (), {}),
    ("class Order", tuple("abcdefghijk"), {}),
    ("__SendMsg", ("x",), {}),
    ("__SendMsg", ("x", "1", "2"), {}),
    ("__SendMsg", ("x",), {"msg": "x"}),
    ("class", (1,), {}),
    ("class", (), {"x": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", WRONG_CALLS)
def test_wrong_call_fails_as_in_python(name, args, kwargs):
    native, twin = PAIRS[name]
    with pytest.raises(TypeError) as expected:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as caught:
        native(*args, **kwargs)
    assert str(caught.value) == str(expected.value)


@pytest.mark.parametrize("name", PAIRS)
def test_names_and_signature_as_in_python(name):
    native, twin = PAIRS[name]
    assert native.__name__ == twin.__name__
    assert native.__qualname__ == twin.__qualname__
    assert str(inspect.signature(native)) == str(inspect.signature(twin))


def test_arguments_by_keyword_in_any_order():
    # Bound, the call reaches the native code (the order-type rule here).
    assert native_client._TavCommand__IsMatchType(tt="ROD", ot="LMT") is True
    assert native_client._TavCommand__IsMatchType("MKT", tt="IOC") is True
    assert NativeTavCommand._TavCommand__IsMatchType(native_client, "LMT", "IOC") is False


MODULES = ["TavCommand", "SimbrookCommand", "TavQuote", "SimbrookQuote", "TavGetKBar",
           "FetchMarketInfo", "Backlane", "backlane_db"]


def public_callables(module):
    for name, value in vars(module).items():
        if name.startswith("_") or isinstance(value, types.ModuleType) or not callable(value):
            continue
        yield name, value
        if isinstance(value, type):
            for method_name, method in vars(value).items():
                if method_name == "__init__" or not method_name.startswith("_"):
                    yield f"{name}.{method_name}", method


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_callable_says_what_to_pass(module_name):
    module = importlib.import_module(module_name)
    seen = []
    for name, value in public_callables(module):
        seen.append(name)
        parameters = [p for p in inspect.signature(value).parameters if p != "self"]
        doc = inspect.getdoc(value)
        assert doc, name
        unnamed = [p for p in parameters if not re.search(rf"\b{p}\b", doc)]
        assert not unnamed, (name, unnamed)
    assert seen
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert "pybind11" not in text and "PyCapsule" not in text and "(...)" not in text
