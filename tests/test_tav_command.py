import builtins
import errno
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import TavCommand as module
from TavCommand import TavCommand

RULE = "LMT for ROD, MKT for IOC/FOK"


@pytest.fixture
def client(tavrin_process, tavrin):
    return TavCommand()


def last_request(peer):
    assert peer.wait_for(1)
    return peer.received[-1]


# -- class shape ------------------------------------------------------------

def test_class_is_a_plain_class_with_its_methods_in_order(client):
    assert TavCommand.__bases__ == (object,)
    methods = [name for name in vars(TavCommand) if callable(vars(TavCommand)[name])]
    assert methods == ["__init__", "_TavCommand__SendMsg", "_TavCommand__IsMatchType", "Order",
                       "Delete", "GetAccount", "MatchAccount", "GetUnfinished", "GetInStock",
                       "FutureRights", "AddQuote"]
    assert vars(client) == {}
    assert module.socket is __import__("socket")
    assert module.subprocess is subprocess


# -- requests ---------------------------------------------------------------

@pytest.mark.parametrize("call, sent", [
    (lambda c: c.Order("Capital", "2330", "B", "580", "1", "ROD", "LMT"),
     b"Capital 2330 B 580 1 ROD LMT 0"),
    (lambda c: c.Order(" Capital", "2330", "S", "", "1", "IOC", "LMT", "1", "x\t"),
     b"Capital 2330 S  1 IOC LMT 1 x"),
    (lambda c: c.Order(broker="Kgi_Future", prodid="TXF", bs="B", price="0", qty="2",
                       timetype="FOK", ordertype="MKT", daytrade="1", anc="a b"),
     b"Kgi_Future TXF B 0 2 FOK MKT 1 a b"),
    (lambda c: c.Delete("Capital", "1001"), b"Capital Delete 1001"),
    (lambda c: c.GetAccount("Capital", "All"), b"Capital All"),
    (lambda c: c.MatchAccount("Capital", "1001"), b"Capital 1001"),
    (lambda c: c.GetUnfinished("Capital", "1001"), b"Capital 1001"),
    (lambda c: c.GetInStock("Capital"), b"Capital"),
    (lambda c: c.GetInStock("-Capital", "TXF-"), b"Capital-TXF"),
    (lambda c: c.GetInStock("", ""), b""),
    (lambda c: c.FutureRights("Capital_Future"), b"Capital_Future GetEquity"),
    (lambda c: c.AddQuote("Capital", " 2330, 2317 ,TXF"), b"Capital AddQuote 2330,2317,TXF 0"),
    (lambda c: c.AddQuote("Capital", "2330", "yes"), b"Capital AddQuote 2330 1"),
    (lambda c: c.AddQuote("Capital", "2330", append=None), b"Capital AddQuote 2330 0"),
    (lambda c: c.Order("Capital", "2330", "B", "1", "1", "IOC", "LMT"),
     b"Capital 2330 B 1 1 IOC LMT 0"),
    (lambda c: c.Order("Simulator_Stock", "2330", "B", "1", "1", "IOC", "LMT"),
     b"Simulator_Stock 2330 B 1 1 IOC LMT 0"),
    (lambda c: c.Order("Capital_future", "2330", "B", "1", "1", "IOC", "LMT"),
     b"Capital_future 2330 B 1 1 IOC LMT 0"),
    ("中文 request", "中文 request".encode()),
])
def test_request_bytes(client, tavrin, call, sent):
    if isinstance(call, str):
        client._TavCommand__SendMsg(call, 0)
    else:
        call(client)
    assert last_request(tavrin) == sent


@pytest.mark.parametrize("broker, ordertype, timetype", [
    ("Capital_Future", "LMT", "IOC"),
    ("Simulator", "MKT", "ROD"),
    ("xFuturex", "lmt", "ROD"),
    ("Simulator", 1, "ROD"),
    ("Capital_Future", "STP", "ROD"),
])
def test_order_refused_by_the_rule_sends_nothing(client, tavrin, broker, ordertype, timetype):
    assert client.Order(broker, "TXF", "B", 1, "1", timetype, ordertype) == RULE
    time.sleep(0.05)
    assert tavrin.received == []


@pytest.mark.parametrize("ot, tt, ok", [
    ("LMT", "ROD", True), ("MKT", "IOC", True), ("MKT", "FOK", True),
    ("LMT", "IOC", False), ("MKT", "ROD", False), ("lmt", "ROD", False), (None, None, False),
])
def test_is_match_type(client, ot, tt, ok):
    assert client._TavCommand__IsMatchType(ot, tt) is ok


def test_arguments_that_are_not_text_fail_before_sending(client, tavrin):
    with pytest.raises(TypeError):
        client.Delete("Capital", 1001)
    with pytest.raises(AttributeError):
        client.AddQuote("Capital", 2330)
    with pytest.raises(TypeError):
        client.Order(5, "TXF", "B", "1", "1", "ROD", "LMT")
    time.sleep(0.05)
    assert tavrin.received == []


# -- replies ----------------------------------------------------------------

@pytest.mark.parametrize("flag, datagrams, reply", [
    (0, [b"\n\nfill\n"], "fill"),
    (False, [b"\r\nx\r\n"], "\r\nx\r"),
    (0.0, [b"\n\n"], ""),
    (0, [b" a \t"], " a \t"),
    (1, [b"over"], "over"),
    ("0", [b"\n\na", b"\nb", b"over"], "a\n\nb\nover"),
    (None, [b"a\n", b"over"], "a\n\nover"),
    (True, [b"", b"x", b"over\n", b" over", b"OVER", b"over"], "x\nover\n\n over\nOVER\nover"),
])
def test_reply_forms(client, tavrin, flag, datagrams, reply):
    tavrin.answer(*datagrams)
    assert client._TavCommand__SendMsg("q", flag) == reply


ACCOUNT = ["1001,Capital,TXF,B,100,1,ROD,LMT,委託", "", "1001,Capital,TXF,B,100,1,成交",
           "10011,Capital,TXF,成交委託", "1001", "over", "1001,late,成交"]


@pytest.mark.parametrize("method, orderid, lines", [
    ("GetAccount", "All", ACCOUNT[:5]),
    ("GetAccount", "1001", [ACCOUNT[0], ACCOUNT[2], "1001"]),
    ("GetAccount", "100", []),
    ("MatchAccount", "All", [ACCOUNT[2], ACCOUNT[3], ACCOUNT[6]]),
    ("MatchAccount", "1001", [ACCOUNT[2], ACCOUNT[6]]),
    ("GetUnfinished", "All", [ACCOUNT[0], ACCOUNT[3]]),
    ("GetUnfinished", "10011", [ACCOUNT[3]]),
])
def test_account_filters(client, tavrin, method, orderid, lines):
    # "over" inside a datagram is a line, not the terminator
    tavrin.answer(*[line.encode() for line in ACCOUNT[:4]], "\n".join(ACCOUNT[4:]).encode(),
                  b"over")
    assert getattr(client, method)("Capital", orderid) == lines


@pytest.mark.parametrize("method", ["GetAccount", "MatchAccount", "GetUnfinished", "GetInStock"])
def test_only_the_terminator_gives_an_empty_list(client, tavrin, method):
    tavrin.answer(b"over")
    assert getattr(client, method)("Capital", "All") == []


def test_in_stock_keeps_every_line_but_the_terminator(client, tavrin):
    tavrin.answer(b"TXF,B,1", b"", b"x\nover", b"over")
    assert client.GetInStock("Capital", "TXF") == ["TXF,B,1", "", "x", "over"]


def test_replies_of_the_bundled_broker(client):
    orderid = client.Order("Capital_Future", "TXF", "B", "50", "1", "ROD", "LMT")
    assert client.GetUnfinished("Capital_Future", orderid)[0].startswith(orderid + ",")
    assert client.Delete("Capital_Future", orderid) == "Delete OK"
    assert client.GetUnfinished("Capital_Future", orderid) == []
    assert client.AddQuote("Capital_Future", "TXF") is None


# -- the running-application check ------------------------------------------

def test_construction_without_the_application(no_tavrin, capsys):
    with pytest.raises(SystemExit) as raised:
        TavCommand()
    assert raised.value.code == -1
    assert capsys.readouterr().out == "Tavrin尚未開啟\n"


def test_a_scripts_own_exit_is_called_and_may_return(no_tavrin, capsys, monkeypatch):
    calls = []
    monkeypatch.setattr(module, "exit", calls.append, raising=False)
    assert vars(TavCommand()) == {}
    assert calls == [-1]
    assert capsys.readouterr().out == "Tavrin尚未開啟\n"


def test_no_exit_anywhere_is_a_name_error(no_tavrin, capsys, monkeypatch):
    monkeypatch.delattr(builtins, "exit")
    with pytest.raises(NameError, match="exit"):
        TavCommand()
    assert capsys.readouterr().out == "Tavrin尚未開啟\n"


@pytest.mark.parametrize("listing, error", [
    ("#!/bin/sh\necho 'tavrin.exe  1 N/A'\n", SystemExit),      # the name in another case
    ("#!/bin/sh\nprintf 'Tavrin\\377\\377'\n", UnicodeDecodeError),
    ("#!/bin/sh\necho Tavrin.exe\nexit 3\n", subprocess.CalledProcessError),
    ("#!/bin/sh\necho xxTavrinxx\n", None),
])
def test_the_check_reads_only_the_listing(tmp_path, monkeypatch, capsys, listing, error):
    tasklist = tmp_path / "tasklist"
    tasklist.write_text(listing)
    tasklist.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    if error is None:
        TavCommand()
        return
    with pytest.raises(error) as raised:
        TavCommand()
    if error is subprocess.CalledProcessError:
        assert raised.value.returncode == 3
        assert raised.value.cmd == 'tasklist /FI "IMAGENAME eq Tavrin.exe" /SVC'
        assert raised.value.output == b"Tavrin.exe\n"
        assert capsys.readouterr().out == ""


def test_a_missing_listing_command_is_a_called_process_error(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(subprocess.CalledProcessError) as raised:
        TavCommand()
    assert raised.value.returncode == 127


# -- failures and waiting ---------------------------------------------------

def test_a_refused_port_is_connection_refused(tavrin_process):
    client = TavCommand()
    with pytest.raises(ConnectionRefusedError):
        client.FutureRights("Capital")


def test_a_reply_that_is_not_utf8(client, tavrin):
    tavrin.answer(b"\xe6\x88")
    with pytest.raises(UnicodeDecodeError):
        client.FutureRights("Capital")
    tavrin.answer(b"\xe6", b"\x88\x90", b"over")  # a character split over two datagrams
    with pytest.raises(UnicodeDecodeError):
        client.GetAccount("Capital", "All")


def test_other_threads_run_while_a_call_waits(client, tavrin):
    tavrin.silent = True
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    def answer_later():
        assert tavrin.wait_for(1)
        time.sleep(0.3)
        tavrin.reply_to_last(b"late")

    threads = [threading.Thread(target=tick), threading.Thread(target=answer_later)]
    for thread in threads:
        thread.start()
    try:
        assert client.FutureRights("Capital") == "late"
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert len(ticks) > 10


def test_ctrl_c_stops_a_call_blocked_on_a_silent_peer(client, tavrin):
    tavrin.silent = True
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        client.FutureRights("Capital")
    timer.join()
    assert time.monotonic() - started < 2


# -- Ctrl-C while the listing command runs -------------------------------------

# A child interpreter that runs the check with /bin/sh replaced, in its own
# mount namespace, by a shell that runs a lone command in its place (as some
# systems' /bin/sh does), so that a listing that closes its output leaves the
# check waiting for the process itself. Given an errno, it first makes
# pidfd_open fail with it under a seccomp filter, as an old kernel or a
# container's filter does.
LISTING_PREAMBLE = r"""
import ctypes, os, sys

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_void_p]
if (libc.unshare(0x20000) != 0                                          # CLONE_NEWNS
        or libc.mount(b"none", b"/", None, 0x4000 | 0x40000, None) != 0  # MS_REC|MS_PRIVATE
        or libc.mount(b"/bin/bash", b"/bin/sh", None, 0x1000, None) != 0):  # MS_BIND
    sys.exit(77)

refuse = int(sys.argv[1])
if refuse:
    class Insn(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte),
                    ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]

    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Insn))]

    NR_PIDFD_OPEN = 434
    insns = (Insn * 4)(
        Insn(0x20, 0, 0, 0),                     # load the system call number
        Insn(0x15, 0, 1, NR_PIDFD_OPEN),         # pidfd_open?
        Insn(0x06, 0, 0, 0x00050000 | refuse),   # then fail with errno
        Insn(0x06, 0, 0, 0x7FFF0000))            # else allow
    prog = Prog(4, insns)
    prctl = libc.prctl
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                      ctypes.c_ulong]
    assert prctl(38, 1, None, 0, 0) == 0                     # PR_SET_NO_NEW_PRIVS
    assert prctl(22, 2, ctypes.addressof(prog), 0, 0) == 0   # PR_SET_SECCOMP, filter
    try:
        os.pidfd_open(os.getpid())
    except OSError as exc:
        assert exc.errno == refuse
    else:
        raise AssertionError("pidfd_open still works")

"""
LISTING_CHILD = LISTING_PREAMBLE + """
import TavCommand
TavCommand.TavCommand()
"""


@pytest.mark.parametrize("refuse", [0, errno.ENOSYS, errno.EPERM],
                         ids=["pidfd", "pidfd_open ENOSYS", "pidfd_open EPERM"])
def test_ctrl_c_stops_the_wait_for_the_listing_and_kills_it(tmp_path, refuse):
    # The listing closes its output at once and keeps running, so the check
    # waits for the process itself.
    pid_file = tmp_path / "pid"
    tasklist = tmp_path / "tasklist"
    tasklist.write_text(f"#!/bin/sh\nexec >&- 2>&-\necho $$ > {pid_file}\nexec sleep 30\n")
    tasklist.chmod(0o755)
    env = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}")
    child = subprocess.Popen([sys.executable, "-c", LISTING_CHILD, str(refuse)], env=env,
                             text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not pid_file.exists() or not pid_file.read_text().endswith("\n"):
            if child.poll() == 77:
                pytest.skip("no mount namespace to replace /bin/sh in")
            assert time.monotonic() < deadline and child.poll() is None, child.communicate()
            time.sleep(0.02)
        listing = int(pid_file.read_text())
        time.sleep(0.3)
        assert child.poll() is None
        started = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        stopped = time.monotonic() - started
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == -signal.SIGINT, err
    assert err.rstrip().endswith("KeyboardInterrupt")
    assert stopped < 2
    assert not os.path.exists(f"/proc/{listing}")  # killed and reaped


# -- a listing reaped by another -------------------------------------------------

# With SIGCHLD ignored the kernel reaps the listing itself, so its status is
# lost. "status": the check goes on as subprocess does (status 0). "lost":
# the listing ends while its output stays open (a background process holds
# it), its number is given to a process this child starts (not a child of
# it), and Ctrl-C then abandons the check, which must not signal that number.
REAPED_CHILD = LISTING_PREAMBLE + r"""
import signal, subprocess, threading, time
import TavCommand

signal.signal(signal.SIGCHLD, signal.SIG_IGN)
mode, pid_file = sys.argv[2], sys.argv[3]
if mode == "status":
    print(subprocess.run('tasklist /FI "IMAGENAME eq Tavrin.exe" /SVC', shell=True,
                         stdout=subprocess.DEVNULL).returncode)
    TavCommand.TavCommand()
    print("checked")
    sys.exit()

held = []

def take_the_number():
    while not os.path.exists(pid_file) or not open(pid_file).read().endswith("\n"):
        time.sleep(0.01)
    lost = int(open(pid_file).read())
    while os.path.exists(f"/proc/{lost}"):
        time.sleep(0.01)
    if not os.access("/proc/sys/kernel/ns_last_pid", os.W_OK):
        os._exit(78)
    # A shell started before it sets the last number given out, so that the
    # sleep it starts gets the lost one.
    pid = int(subprocess.check_output(["/bin/sh", "-c",
                                       f"echo {lost - 1} > /proc/sys/kernel/ns_last_pid && "
                                       "{ sleep 60 >/dev/null 2>&1 & echo $!; }"]))
    if pid != lost:
        os.kill(pid, signal.SIGKILL)
        os._exit(79)
    held.append(pid)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=take_the_number, daemon=True).start()
try:
    TavCommand.TavCommand()
except KeyboardInterrupt:
    print("interrupted")
time.sleep(0.2)
with open(f"/proc/{held[0]}/stat") as stat:  # a zombie (Z) once it was killed
    if stat.read().rsplit(")", 1)[1].split()[0] != "Z":
        print("held process alive")
os.kill(held[0], signal.SIGKILL)
"""

LISTINGS = {
    "status": "#!/bin/sh\necho Tavrin.exe\nexit 3\n",
    "lost": "#!/bin/sh\nsleep 10 2>/dev/null &\necho $$ > {pid_file}\n",
}


@pytest.mark.parametrize("refuse", [0, errno.ENOSYS], ids=["pidfd", "pidfd_open ENOSYS"])
@pytest.mark.parametrize("mode, out", [("status", "0\nchecked\n"),
                                       ("lost", "interrupted\nheld process alive\n")])
def test_a_listing_reaped_by_another(tmp_path, refuse, mode, out):
    pid_file = tmp_path / "pid"
    tasklist = tmp_path / "tasklist"
    tasklist.write_text(LISTINGS[mode].format(pid_file=pid_file))
    tasklist.chmod(0o755)
    env = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}")
    done = subprocess.run([sys.executable, "-c", REAPED_CHILD, str(refuse), mode, str(pid_file)],
                          env=env, capture_output=True, text=True, timeout=30)
    if done.returncode == 77:
        pytest.skip("no mount namespace to replace /bin/sh in")
    if done.returncode in (78, 79):
        pytest.skip("the process numbers of this namespace cannot be chosen")
    assert (done.returncode, done.stdout) == (0, out), done.stderr
