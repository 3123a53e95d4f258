"""TOOLKIT_MODULE (common/module.hpp): whatever a module's set-up throws
fails the import with a Python error, never the process. A small module
built here with it throws, at each import, what the variable THROW names."""
import os
import subprocess
import sys
import sysconfig

import pybind11
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SOURCE = r"""
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/module.hpp"

namespace py = pybind11;

struct NotAnException {};

TOOLKIT_MODULE(entry_probe, m) {
    const char* what = std::getenv("THROW");
    std::string kind = what != nullptr ? what : "";
    if (kind == "value_error") throw py::value_error("bad value");
    if (kind == "type_error") throw py::type_error("bad type");
    if (kind == "key_error") throw py::key_error("bad key");
    if (kind == "index_error") throw py::index_error("bad index");
    if (kind == "runtime_error") throw std::runtime_error("went wrong");
    if (kind == "import") py::module_::import("no_such_module_here");
    if (kind == "other") throw NotAnException();
    if (kind == "int") throw 42;
    m.attr("ready") = true;
}
"""

CASES = {
    "value_error": "ValueError: bad value",
    "type_error": "TypeError: bad type",
    "key_error": "KeyError: 'bad key'",
    "index_error": "IndexError: bad index",
    "runtime_error": "ImportError: went wrong",
    "import": "ModuleNotFoundError: No module named 'no_such_module_here'",
    "other": "RuntimeError: Caught an unknown exception!",
    "int": "RuntimeError: Caught an unknown exception!",
    "": "ready True",
}

CHILD = """
import os, sys
sys.path.insert(0, sys.argv[1])
for kind in sys.argv[2:]:
    os.environ["THROW"] = kind
    try:
        import entry_probe
        print("ready", entry_probe.ready)
        del sys.modules["entry_probe"]
    except BaseException as error:
        print(f"{type(error).__name__}: {error}")
"""


@pytest.fixture(scope="module")
def probe_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("entry")
    source = folder / "entry_probe.cpp"
    source.write_text(SOURCE)
    target = folder / ("entry_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(["g++", "-std=c++17", "-shared", "-fPIC", "-fvisibility=hidden", "-O0",
                    "-I", ROOT, "-I", pybind11.get_include(),
                    "-I", sysconfig.get_paths()["include"], str(source), "-o", str(target)],
                   check=True, env=env)
    return str(folder)


@pytest.mark.timeout(180)
def test_every_error_of_the_set_up_fails_the_import_with_its_type(probe_dir):
    """One child imports the module once per case: a failed import leaves
    nothing behind, so the next import runs the set-up again."""
    done = subprocess.run([sys.executable, "-c", CHILD, probe_dir, *CASES],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == list(CASES.values())


MODULES = ["TavCommand", "SimbrookCommand", "TavQuote", "SimbrookQuote", "TavGetKBar",
           "FetchMarketInfo", "Backlane", "backlane_db"]

# Imports a module in a sub-interpreter (after the main interpreter, when
# FIRST is "main") and prints what the import gave, then imports it in the
# main interpreter twice.
SUBINTERPRETER_CHILD = """
import importlib, os, sys, _testcapi
name, first = NAME, FIRST
if first == "main":
    importlib.import_module(name)
read_end, write_end = os.pipe()
code = (f"import os\\n"
        f"try:\\n"
        f"    import {name}\\n"
        f"    outcome = 'loaded'\\n"
        f"except BaseException as error:\\n"
        f"    outcome = type(error).__name__ + ': ' + str(error)\\n"
        f"os.write({write_end}, outcome.encode())\\n")
print(_testcapi.run_in_subinterp(code))
os.close(write_end)
print(os.read(read_end, 4096).decode())
module = importlib.import_module(name)
del sys.modules[name]
print(importlib.import_module(name) is module)
"""


@pytest.mark.parametrize("first", ["sub", "main"])
@pytest.mark.parametrize("name", MODULES)
def test_a_sub_interpreter_import_fails_with_import_error(name, first, python_child):
    """Whether or not the main interpreter has the module already, a
    sub-interpreter's import fails at once; the main interpreter's import
    works after it, and a second import there gives the same module back."""
    code = SUBINTERPRETER_CHILD.replace("NAME", repr(name)).replace("FIRST", repr(first))
    out = python_child(code, timeout=30)
    assert out.splitlines() == [
        "0", f"ImportError: module {name} does not support loading in subinterpreters", "True"]
