"""The minute-data cache of TavGetKBar: _DownloadTick's request and reply
table, _CreateData's nested unpacking under the extraction rule, and
GetTAKBar handing over to the outside bar builder."""
import ast
import errno
import gzip
import hashlib
import io
import os
import signal
import subprocess
import sys
import tarfile
import urllib.error
from types import SimpleNamespace

import numpy as np
import pytest

import TavGetKBar
from peers import SITE
from peers.vendor_web import (ACCOUNT_EMAIL, ACCOUNT_PASSWORD, DATA_PATH, MINUTE_PRODUCTS,
                              READY_BARS_PATH, minute_archive, tar_bytes, trading_days)

NO_LOGIN = "請先登入或開啟Tavrin\n"
FAILED = "下載失敗\n"
DIGEST = hashlib.sha512(ACCOUNT_PASSWORD.encode()).hexdigest()


def filter_error(name):
    """tarfile's filter error `name`; on interpreters before 3.11.4 (Debian
    12's python3 is 3.11.2), which have none, the ExtractError that the
    module raises there instead."""
    return getattr(tarfile, name, tarfile.ExtractError)


def request_body(kind, last_date):
    email = ACCOUNT_EMAIL.replace("@", "%40")
    return f"email={email}&passwd={DIGEST}&kind={kind}&last_date={last_date}".encode()


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """TMP set to a fresh directory; the cache directory below it (not made)."""
    monkeypatch.setenv("TMP", str(tmp_path / "tmp"))
    return tmp_path / "tmp" / "velmora"


@pytest.fixture
def logged_in(tavrin):
    """Tavrin reports the stand-in's account, so the refresh goes ahead."""
    return tavrin


class Builder:
    """Records the calls of the outside bar builder in place of `kbar`."""
    result = object()

    def __init__(self):
        self.calls = []

    def getTAKBar(self, *args):
        self.calls.append(args)
        return self.result


@pytest.fixture
def builder(monkeypatch):
    fake = Builder()
    monkeypatch.setattr(TavGetKBar, "kbar", fake)
    return fake


def files(root):
    """Every path below `root`, relative, "/"-joined, directories with a
    trailing "/"; symbolic links are not followed."""
    out = []
    for top, dirs, names in os.walk(root):
        rel = os.path.relpath(top, root)
        prefix = "" if rel == "." else rel + "/"
        out += [prefix + d + "/" for d in dirs] + [prefix + n for n in names]
    return sorted(out)


def tar_with(members, compression=""):
    """A tar archive from (name, data) pairs; data bytes for a file, None for
    a directory, ("sym", target) or ("hard", target) for a link, ("sparse",
    size, chunks) for a sparse file of `size` bytes holding the (offset,
    data) chunks, holes everywhere else."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:" + compression, format=tarfile.PAX_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if isinstance(data, tuple) and data[0] == "sparse":
                _, size, chunks = data
                body = b"".join(chunk for _, chunk in chunks)
                info.size = len(body)
                info.pax_headers = {
                    "GNU.sparse.size": str(size), "GNU.sparse.numblocks": str(len(chunks)),
                    "GNU.sparse.map": ",".join(f"{offset},{len(chunk)}"
                                               for offset, chunk in chunks)}
                tar.addfile(info, io.BytesIO(body))
            elif isinstance(data, tuple):
                info.type = tarfile.SYMTYPE if data[0] == "sym" else tarfile.LNKTYPE
                info.linkname = data[1]
                tar.addfile(info)
            elif data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def sparse_tar(name, size, chunks):
    """A tar archive of one sparse file (as for tar_with)."""
    return tar_with([(name, ("sparse", size, chunks))])


# An archive whose regular members declare more than 64 MiB of data is read
# twice, checked and then written, instead of held in memory in between:
# this sparse member (one byte of data) takes one over that.
PADDING = ("padding", ("sparse", (64 << 20) + 1, [(0, b"p")]))


def bytes_read():
    """What this process has read through read(2) and its kind so far."""
    with open("/proc/self/io") as f:
        return int(f.readline().split()[1])


def kind_archive(*members):
    """A kind archive of the kind abc: one day of data, then `members`."""
    inner = tar_with([("20240102_TXF.csv", b"1")])
    return tar_with([("Minutes/Abc/20240102.tar", inner)] + list(members))


def make_tree(root, members):
    """Makes `members` (as for tar_with) below `root`."""
    for name, data in members:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if data is None:
            path.mkdir()
        elif isinstance(data, tuple):
            path.symlink_to(data[1])
        else:
            path.write_bytes(data)


def everything_but(root, cache):
    """Every path below `root` outside `cache`, with the bytes of a file, the
    target of a link, or None for a directory."""
    out = {}
    for top, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(top, name)
            if os.path.commonpath([path, cache]) == str(cache):
                continue
            if os.path.islink(path):
                out[path] = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    out[path] = f.read()
            else:
                out[path] = None
        dirs[:] = [d for d in dirs if os.path.join(top, d) != str(cache)]
    return out


@pytest.fixture
def outside(tmp_path, cache):
    """A directory beside the cache (`.path`) with what an escape would
    reach: a file, a data directory, a tar archive. `.before` and `.now()`:
    everything below tmp_path but outside the cache, at the start and now."""
    where = tmp_path / "outside"
    make_tree(where, [("target", b"keep"), ("Abc/20991231_TXF.csv", b"foreign"),
                      ("outside.tar", tar_with([("foreign", b"x")]))])
    cache.parent.mkdir(exist_ok=True)  # TMP itself; the cache below it is made by a refresh
    return SimpleNamespace(path=where, before=everything_but(tmp_path, cache),
                           now=lambda: everything_but(tmp_path, cache))


def outcome(call):
    """What `call()` gave: ("ok", result) or ("error", type name, errno)."""
    try:
        return ("ok", call())
    except Exception as exc:
        return ("error", type(exc).__name__, getattr(exc, "errno", None))


# A child whose kernel answers openat2 with the errno argv[3] names (a
# seccomp filter: ENOSYS where the kernel lacks it, EPERM where a container's
# profile denies what it does not know), so the cache is walked a part at a
# time: it runs one _DownloadTick and prints what it gave, as outcome() does.
WITHOUT_OPENAT2 = r"""
import ctypes, errno, struct, sys
OPENAT2 = 437
ERRNO = getattr(errno, sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4
code = b"".join([
    struct.pack("=HBBI", 0x20, 0, 0, 0),                          # the call's number
    struct.pack("=HBBI", 0x15, 0, 1, OPENAT2),                    # openat2?
    struct.pack("=HBBI", 0x06, 0, 0, 0x00050000 | ERRNO),         # fails with ERRNO
    struct.pack("=HBBI", 0x06, 0, 0, 0x7FFF0000),                 # the rest runs
])
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
buffer = ctypes.create_string_buffer(code)
program = Program(len(code) // 8, ctypes.addressof(buffer))
assert libc.prctl(38, 1, 0, 0, 0) == 0  # PR_SET_NO_NEW_PRIVS
assert libc.prctl(22, 2, ctypes.addressof(program), 0, 0) == 0  # PR_SET_SECCOMP, filter
assert libc.syscall(OPENAT2, -100, b".", None, 0) == -1 and ctypes.get_errno() == ERRNO
sys.path.append(sys.argv[2])
import TavGetKBar
try:
    result = ("ok", TavGetKBar._DownloadTick(sys.argv[1]))
except Exception as exc:
    result = ("error", type(exc).__name__, getattr(exc, "errno", None))
print(repr(result))
"""


@pytest.fixture(params=["openat2", "ENOSYS", "EPERM"])
def refresh(request):
    """_DownloadTick(kind) as outcome() tells it: in this process, or in a
    child where openat2 fails with ENOSYS or EPERM."""
    if request.param == "openat2":
        return lambda kind: outcome(lambda: TavGetKBar._DownloadTick(kind))

    def in_child(kind):
        child = subprocess.run([sys.executable, "-c", WITHOUT_OPENAT2, kind, SITE, request.param],
                               capture_output=True, text=True, timeout=60)
        assert child.returncode == 0, child.stderr
        return ast.literal_eval(child.stdout.splitlines()[-1])
    return in_child


# -- _DownloadTick and GetTAKBar against the default service ---------------------

def test_refresh_from_the_default_service(logged_in, vendor_web, cache):
    assert TavGetKBar._DownloadTick("future") == 1
    [request] = vendor_web.received
    assert (request.path, request.body) == (DATA_PATH, request_body("future", "0"))
    assert (cache / "future.tar").read_bytes() == minute_archive("future", "0")
    days = [f"{d:%Y%m%d}" for d in trading_days("0")]
    assert files(cache) == sorted(["Minutes/", "Minutes/Future/", "future.tar"] + [
        f"Minutes/Future/{d}_{p}.csv" for d in days for p in MINUTE_PRODUCTS])

    # The next refresh sends the date of the last entry as the directory lists it.
    vendor_web.clear()
    last = os.listdir(cache / "Minutes" / "Future")[-1].split("_")[0]
    result = TavGetKBar._DownloadTick("future")
    assert vendor_web.received[0].body == request_body("future", last)
    assert result == (2 if last == days[-1] else 1)


def test_bars_from_the_cache_match_the_ready_bars(logged_in, vendor_web, cache):
    days = trading_days("0")
    start, end = f"{days[1]:%Y%m%d}", f"{days[3]:%Y-%m-%d}"
    bars = TavGetKBar.GetTAKBar(start, end, "TXF", "FUTURE", "0", "60")
    assert [r.body for r in vendor_web.requests_to(DATA_PATH)] == [request_body("future", "0")]
    assert list(bars) == ["time", "product", "open", "high", "low", "close", "volume", "amount"]
    assert len(bars["time"]) == 3 * 5 and bars["time"][0].strftime("%H:%M") == "09:45"
    ready = TavGetKBar._GetTAKBar(start, end, "TXF", "FUTURE", "0", "60")
    for key in ("time", "product", "open", "high", "low", "close", "volume"):
        assert list(bars[key]) == list(ready[key]), key
    assert np.allclose(bars["amount"], ready["amount"])


# -- the reply table ---------------------------------------------------------------

@pytest.mark.parametrize("body, result, printed", [
    (b"2", 2, ""),
    (b" 2\r\n", 2, ""),
    (b"\t\x0b\x0c2 \n", 2, ""),
    (b"", -1, FAILED),
    (b"12", -1, FAILED),
    (b"-1", -1, FAILED),
    (b"\n2\x00", 1, None),
])
def test_reply_table(logged_in, vendor_web, cache, capsys, body, result, printed):
    vendor_web.reply(DATA_PATH, body)
    if printed is None:  # three bytes that are not "2": unpacked, and kept only if that works
        with pytest.raises(tarfile.ReadError):
            TavGetKBar._DownloadTick("xyz")
        assert files(cache) == []
        return
    assert TavGetKBar._DownloadTick("xyz") == result
    assert type(TavGetKBar._DownloadTick("xyz")) is int
    assert capsys.readouterr().out == printed * 2
    assert not cache.exists()


def test_a_new_archive_replaces_the_old_and_overwrites_files(logged_in, vendor_web, cache):
    inner = tar_with([("20240102_TXF.csv", b"new")])
    (cache / "Minutes" / "Xyz").mkdir(parents=True)
    (cache / "Minutes" / "Xyz" / "20240102_TXF.csv").write_bytes(b"old")
    (cache / "xyz.tar").write_bytes(b"an older archive")
    body = tar_with([("Minutes/Xyz/20240102.tar", inner)], "gz")
    vendor_web.reply(DATA_PATH, body)
    assert TavGetKBar._DownloadTick("xyz") == 1
    assert vendor_web.received[0].body == request_body("xyz", "20240102")
    assert (cache / "xyz.tar").read_bytes() == body
    assert files(cache) == ["Minutes/", "Minutes/Xyz/", "Minutes/Xyz/20240102_TXF.csv",
                            "xyz.tar"]
    assert (cache / "Minutes" / "Xyz" / "20240102_TXF.csv").read_bytes() == b"new"


def test_tmp_is_made_with_its_parents(logged_in, vendor_web, tmp_path, monkeypatch):
    monkeypatch.setenv("TMP", str(tmp_path / "a" / "b"))
    vendor_web.reply(DATA_PATH, tar_with([("Minutes", None)]))
    assert TavGetKBar._DownloadTick("k") == 1
    assert files(tmp_path / "a") == ["b/", "b/velmora/", "b/velmora/Minutes/", "b/velmora/k.tar"]


# -- last_date ----------------------------------------------------------------------

@pytest.mark.parametrize("entries", [
    ["20240105_TXF.csv"], ["A_y_z"], ["C"], ["B_x", "A_y_z", "20240105_TXF.csv"],
])
def test_last_date_is_the_last_listed_entry(logged_in, vendor_web, cache, entries):
    data = cache / "Minutes" / "XYZ"
    data.mkdir(parents=True)
    for name in entries:
        (data / name).write_text("")
    (cache / "xYZ.tar").write_bytes(b"")
    vendor_web.reply(DATA_PATH, "2")
    assert TavGetKBar._DownloadTick("xYZ") == 2
    expected = os.listdir(data)[-1].split("_")[0]  # the file system's order, unsorted
    assert vendor_web.received[0].body == request_body("xYZ", expected)


@pytest.mark.parametrize("archive", ["missing", "directory"])
def test_without_a_kind_archive_last_date_is_zero(logged_in, vendor_web, cache, archive):
    (cache / "Minutes" / "Xyz").mkdir(parents=True)
    (cache / "Minutes" / "Xyz" / "20240105_TXF.csv").write_text("")
    if archive == "directory":
        (cache / "xyz.tar").mkdir()
    vendor_web.reply(DATA_PATH, "2")
    assert TavGetKBar._DownloadTick("xyz") == 2
    assert vendor_web.received[0].body == request_body("xyz", "0")


@pytest.mark.parametrize("data_dir, error", [
    (None, FileNotFoundError), ("empty", IndexError), ("file", NotADirectoryError)])
def test_archive_without_usable_data_directory(logged_in, vendor_web, cache, data_dir, error):
    cache.mkdir(parents=True)
    (cache / "xyz.tar").write_bytes(b"x")
    if data_dir == "empty":
        (cache / "Minutes" / "Xyz").mkdir(parents=True)
    elif data_dir == "file":
        (cache / "Minutes").mkdir()
        (cache / "Minutes" / "Xyz").write_text("")
    with pytest.raises(error):
        TavGetKBar._DownloadTick("xyz")
    assert vendor_web.received == []


# -- failures before and around the request ----------------------------------------

def test_tmp_unset_fails_before_the_status_query(logged_in, vendor_web, monkeypatch, builder):
    monkeypatch.delenv("TMP", raising=False)
    with pytest.raises(KeyError, match="TMP"):
        TavGetKBar.GetTAKBar("a", "b", "TXF", "XYZ", "0", "1")
    assert logged_in.received == [] and vendor_web.received == []
    assert builder.calls == []


def test_without_a_login_nothing_is_sent(logged_in, vendor_web, cache, capsys, builder):
    logged_in.status_reply = "0"
    assert TavGetKBar._DownloadTick("xyz") == "0"
    assert TavGetKBar.GetTAKBar("a", "b", "TXF", "XYZ", "0", "1") is Builder.result
    assert builder.calls == [("a", "b", "TXF", "XYZ", "0", "1")]
    assert vendor_web.received == [] and not cache.exists()
    assert capsys.readouterr().out == NO_LOGIN * 2


def test_http_error_writes_nothing(logged_in, vendor_web, cache, builder):
    vendor_web.reply(DATA_PATH, "oops", status=500)
    with pytest.raises(urllib.error.HTTPError):
        TavGetKBar.GetTAKBar("a", "b", "TXF", "XYZ", "0", "1")
    assert not cache.exists() and builder.calls == []


def test_cache_path_that_is_a_file(logged_in, vendor_web, cache):
    cache.parent.mkdir()
    cache.write_text("")
    vendor_web.reply(DATA_PATH, tar_with([("Minutes", None)]))
    with pytest.raises(FileExistsError):
        TavGetKBar._DownloadTick("xyz")


# -- GetTAKBar ------------------------------------------------------------------------

def test_get_ta_kbar_refreshes_the_lower_case_kind(logged_in, vendor_web, cache, builder):
    inner = tar_with([("20240102_TXF.csv", b"1")])
    vendor_web.reply(DATA_PATH, tar_with([("Minutes/Xyz/20240102.tar", inner)]))
    result = TavGetKBar.GetTAKBar(sdate="a", edate="b", product="TXF", kind="XYZ", dn="0",
                                  cycle=5)
    assert result is Builder.result
    assert builder.calls == [("a", "b", "TXF", "XYZ", "0", 5)]
    assert vendor_web.received[0].body == request_body("xyz", "0")
    assert files(cache) == ["Minutes/", "Minutes/Xyz/", "Minutes/Xyz/20240102_TXF.csv",
                            "xyz.tar"]


# -- _CreateData ------------------------------------------------------------------------

@pytest.mark.parametrize("compression", ["", "gz", "bz2", "xz"])
def test_nested_archives_are_unpacked_and_deleted(tmp_path, compression):
    part = tar_with([("20240102_TXF.csv", b"bars"), ("sub", None), ("sub/f", b"f")], "gz")
    deep = tar_with([("x", b"deep")])
    outer = tar_with([("Minutes", None), ("Minutes/Xyz/part1.tar", part),
                      ("a/b/c/d.tar", deep), ("Minutes/Xyz/link", ("sym", "20240102_TXF.csv")),
                      ("Minutes/Xyz/same", ("hard", "a/b/c/d.tar"))], compression)
    (tmp_path / "k.tar").write_bytes(outer)
    assert TavGetKBar._CreateData(str(tmp_path), "k.tar") is None
    assert files(tmp_path) == [
        "Minutes/", "Minutes/Xyz/", "Minutes/Xyz/20240102_TXF.csv", "Minutes/Xyz/link",
        "Minutes/Xyz/same", "Minutes/Xyz/sub/", "Minutes/Xyz/sub/f", "a/", "a/b/", "a/b/c/",
        "a/b/x", "k.tar"]
    assert (tmp_path / "Minutes/Xyz/link").read_bytes() == b"bars"
    assert (tmp_path / "Minutes/Xyz/same").read_bytes() == deep
    assert (tmp_path / "a/b/x").read_bytes() == b"deep"
    assert (tmp_path / "k.tar").read_bytes() == outer


def test_directories_only(tmp_path):
    (tmp_path / "k.tar").write_bytes(tar_with([("Minutes", None), ("Minutes/Xyz", None)]))
    TavGetKBar._CreateData(path=str(tmp_path), fname="k.tar")
    assert files(tmp_path) == ["Minutes/", "Minutes/Xyz/", "k.tar"]


@pytest.mark.parametrize("bad, error", [
    ([("../evil", b"x")], filter_error("OutsideDestinationError")),
    ([("Minutes/../../evil", b"x")], filter_error("OutsideDestinationError")),
    ([("Minutes\\..\\evil", b"x")], filter_error("OutsideDestinationError")),
    ([("/tmp/evil", b"x")], filter_error("AbsolutePathError")),
    ([("C:evil", b"x")], filter_error("AbsolutePathError")),
    ([("Minutes/l", ("sym", "../../evil"))], filter_error("LinkOutsideDestinationError")),
    ([("Minutes/l", ("sym", "/etc"))], filter_error("AbsoluteLinkError")),
    ([("Minutes/l", ("sym", ""))], filter_error("LinkOutsideDestinationError")),
    ([("Minutes/l", ("hard", "../evil"))], filter_error("LinkOutsideDestinationError")),
    # Inside as text, outside through a link the archive made before.
    ([("Minutes/up", ("sym", "..")), ("Minutes/l", ("sym", "up/../evil"))],
     filter_error("LinkOutsideDestinationError")),
    ([("Minutes/up", ("sym", "..")), ("Minutes/l", ("hard", "Minutes/up/../evil"))],
     filter_error("LinkOutsideDestinationError")),
    ([("a", ("sym", "b/..")), ("b", ("sym", ".")), ("a/evil", b"x")],
     filter_error("OutsideDestinationError")),
    ([("a", ("sym", "b/..")), ("b", ("sym", ".")), ("a/evil", None)],
     filter_error("OutsideDestinationError")),
])
@pytest.mark.parametrize("padding", [[], [PADDING]], ids=["held", "read-twice"])
def test_extraction_rule_refuses_the_whole_archive(tmp_path, bad, error, padding):
    root = tmp_path / "cache"
    root.mkdir()
    members = [("Minutes", None), ("Minutes/ok", b"ok")] + padding
    (root / "k.tar").write_bytes(tar_with(members + bad + [("after", b"a")]))
    with pytest.raises(error):
        TavGetKBar._CreateData(str(root), "k.tar")
    assert files(tmp_path) == ["cache/", "cache/k.tar"]


@pytest.mark.parametrize("bad, refusal", [
    (("../evil", b"x"), "OutsideDestinationError"),
    (("/tmp/evil", b"x"), "AbsolutePathError"),
    (("l", ("sym", "/etc")), "AbsoluteLinkError"),
    (("l", ("sym", "../evil")), "LinkOutsideDestinationError"),
])
def test_refusals_without_tarfiles_filter_errors(tmp_path, monkeypatch, bad, refusal):
    # Interpreters before 3.11.4 have a tarfile without these classes: the
    # refusal is then its ExtractError, with the same text.
    root = tmp_path / "cache"
    root.mkdir()
    (root / "k.tar").write_bytes(tar_with([bad]))
    with pytest.raises(filter_error(refusal)) as with_classes:
        TavGetKBar._CreateData(str(root), "k.tar")
    monkeypatch.delattr(tarfile, refusal, raising=False)
    with pytest.raises(tarfile.ExtractError) as without:
        TavGetKBar._CreateData(str(root), "k.tar")
    assert type(without.value) is tarfile.ExtractError
    assert str(without.value) == str(with_classes.value)
    assert files(tmp_path) == ["cache/", "cache/k.tar"]


def test_held_and_read_twice_unpack_the_same(tmp_path):
    # A file of every kind, an overwritten one, one written through a link
    # and a sparse one; the padding goes in the middle, after some members
    # were held.
    data = np.random.default_rng(1).bytes(1 << 20)  # the reads of the archive stand out
    members = [("d", None), ("d/f", data), ("d/e", b""), ("d/g", b"first"),
               ("d/l", ("sym", "f")), ("h", ("hard", "d/f")), ("via", ("sym", "d"))]
    later = [("d/g", b"second"), ("via/x", b"x"),
             ("s", ("sparse", 300_000, [(0, b"a" * 100), (200_000, b"b" * 100)]))]
    unpacked = {}
    for name, padding in [("held", []), ("read-twice", [PADDING])]:
        root = tmp_path / name
        root.mkdir()
        inner = tar_with(members + padding + later, "gz")
        (root / "k.tar").write_bytes(tar_with([("Minutes/Abc/1.tar", inner)]))
        before = bytes_read()
        TavGetKBar._CreateData(str(root), "k.tar")
        unpacked[name] = (bytes_read() - before, root / "Minutes/Abc")
    (held_reads, held), (twice_reads, twice) = unpacked["held"], unpacked["read-twice"]
    assert twice_reads - held_reads > 0.8 * len(data)  # the inner archive read once more
    padding = twice / "padding"
    assert padding.stat().st_size == PADDING[1][1] and padding.stat().st_blocks <= 64
    padding.unlink()
    assert files(held) == files(twice) == [
        "d/", "d/e", "d/f", "d/g", "d/l", "d/x", "h", "s", "via/"]
    for name in files(held):
        a, b = held / name, twice / name
        if a.is_symlink():
            assert os.readlink(a) == os.readlink(b)
        elif a.is_file():
            assert a.read_bytes() == b.read_bytes()
    assert (held / "d/g").read_bytes() == b"second" and (held / "d/x").read_bytes() == b"x"
    assert (held / "h").samefile(held / "d/f") and (twice / "h").samefile(twice / "d/f")
    assert (held / "s").read_bytes() == b"a" * 100 + bytes(199_900) + b"b" * 100 + bytes(99_900)


@pytest.mark.parametrize("compression", ["", "gz"])
def test_an_archive_cut_short_fails_alike_held_or_read_twice(tmp_path, compression):
    # Cut in the data of its second member: reading that data fails
    # otherwise than skipping it does, yet the error stays the same.
    results = []
    for name, padding in [("held", []), ("read-twice", [PADDING])]:
        root = tmp_path / name
        root.mkdir()
        whole = tar_with(padding + [("M/K/1.tar", tar_with([("1_a", b"1")])),
                                    ("M/K/2.tar", bytes(range(256)) * 64)])
        cut = tarfile.open(fileobj=io.BytesIO(whole)).getmember("M/K/2.tar").offset_data + 5000
        packed = gzip.compress(whole)
        body = whole[:cut] if not compression else packed[:len(packed) // 2]
        (root / "k.tar").write_bytes(body)
        with pytest.raises(tarfile.ReadError) as raised:
            TavGetKBar._CreateData(str(root), "k.tar")
        results.append((str(raised.value).replace(str(root), ""),
                         [n for n in files(root) if n != "padding"]))
    assert results[0] == results[1]


def test_inner_archives_after_a_failure_remain(tmp_path):
    good = tar_with([("1_a", b"1")])
    outer = tar_with([("M/K/1.tar", good), ("M/K/2.tar", tar_with([("../evil", b"x")])),
                      ("M/K/3.tar", good)])
    (tmp_path / "k.tar").write_bytes(outer)
    with pytest.raises(filter_error("OutsideDestinationError")):
        TavGetKBar._CreateData(str(tmp_path), "k.tar")
    assert files(tmp_path) == ["M/", "M/K/", "M/K/1_a", "M/K/2.tar", "M/K/3.tar", "k.tar"]


@pytest.mark.parametrize("name, data, error", [
    ("top.tar", tar_with([("f", b"1")]), IndexError),
    ("M/K/bad.tar", b"not a tar archive at all", tarfile.ReadError),
    ("top.bin", b"not a tar archive at all", tarfile.ReadError),  # read before the split
])
def test_inner_archive_that_cannot_be_unpacked(tmp_path, name, data, error):
    (tmp_path / "k.tar").write_bytes(tar_with([(name, data), ("M/K/later.tar", data)]))
    with pytest.raises(error):
        TavGetKBar._CreateData(str(tmp_path), "k.tar")
    assert name in files(tmp_path) and "M/K/later.tar" in files(tmp_path)


def test_an_unreadable_archive_leaves_no_descriptor_open(tmp_path):
    (tmp_path / "k.tar").write_bytes(b"not a tar archive at all")
    before = sorted(os.listdir("/proc/self/fd"))
    for _ in range(20):
        with pytest.raises(tarfile.ReadError):
            TavGetKBar._CreateData(str(tmp_path), "k.tar")
    assert sorted(os.listdir("/proc/self/fd")) == before


def test_links_on_disk_are_followed_only_inside(tmp_path):
    outside = tmp_path / "outside"
    make_tree(outside, [("target", b"keep")])
    cache = tmp_path / "cache"
    make_tree(cache, [("Minutes/Q/f.tar", ("sym", str(outside / "target"))),
                      ("Minutes/Xyz", ("sym", str(outside))),
                      ("Minutes/Up", ("sym", "../..")),
                      ("Minutes/In", ("sym", "Q"))])

    # A member replaces the link that lies at its name, and lands through a
    # link inside...
    inner = tar_with([("g", b"x")])
    (cache / "k.tar").write_bytes(tar_with([("Minutes/Q/f.tar", inner),
                                            ("Minutes/In/h", tar_with([("i", b"y")]))]))
    TavGetKBar._CreateData(str(cache), "k.tar")
    assert files(cache / "Minutes" / "Q") == ["g", "i"]
    # ...but never through one that leads out, for files and nested archives.
    for name in ["Minutes/Xyz/g", "Minutes/Xyz/p.tar", "Minutes/Up/g", "Minutes/Up/p.tar"]:
        (cache / "k.tar").write_bytes(tar_with([(name, inner)]))
        with pytest.raises(filter_error("OutsideDestinationError")):
            TavGetKBar._CreateData(str(cache), "k.tar")
    assert files(outside) == ["target"] and (outside / "target").read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == ["cache", "outside"]


@pytest.mark.parametrize("path, fname, error", [
    ("missing", "k.tar", FileNotFoundError), (None, "k.tar", TypeError), ("x", 1, TypeError)])
def test_create_data_arguments(tmp_path, path, fname, error):
    with pytest.raises(error):
        TavGetKBar._CreateData(str(tmp_path / path) if path else path, fname)


# -- containment: nothing outside the cache is read, listed or written ----------------

# m/n/o/p/q/up leads back to the cache itself, so a name through it that
# stays inside as text climbs out for real.
UP = [("m/n/o/p/q", None), ("m/n/o/p/q/up", ("sym", "../../../../.."))]


@pytest.mark.parametrize("planting", [
    # Refresh 2 would write its body two levels above the cache.
    UP + [("abc.tar", ("sym", "m/n/o/p/q/up/../../PWNED.txt"))],
    # Refresh 2 would list a foreign directory and send its last name.
    UP + [("Minutes/Abc", ("sym", "../m/n/o/p/q/up/../../outside/Abc"))],
    # Refresh 2 would read a foreign tar as an inner archive.
    UP + [("Minutes/Abc/1.tar", b"x"),
          ("Minutes/Abc/1.tar", ("sym", "../../m/n/o/p/q/up/../../outside/outside.tar"))],
], ids=["kind-archive", "data-directory", "inner-archive"])
def test_two_refresh_escape(logged_in, vendor_web, cache, outside, refresh, planting):
    vendor_web.reply(DATA_PATH, kind_archive(*planting))
    assert refresh("abc") == ("error", filter_error("LinkOutsideDestinationError").__name__, None)
    assert files(cache) == []  # nothing of the archive, no kind archive
    vendor_web.reply(DATA_PATH, kind_archive())
    assert refresh("abc") == ("ok", 1)
    assert [r.body for r in vendor_web.received] == [request_body("abc", "0")] * 2
    assert files(cache) == ["Minutes/", "Minutes/Abc/", "Minutes/Abc/20240102_TXF.csv",
                            "abc.tar"]
    assert outside.now() == outside.before and not (cache.parent.parent / "PWNED.txt").exists()


def test_link_chain_over_two_refreshes(logged_in, vendor_web, cache, outside, refresh):
    # "a" stays inside while "b" is missing, and leads out once "b" is ".".
    first = kind_archive(("a", ("sym", "b/..")))
    vendor_web.reply(DATA_PATH, first)
    assert refresh("abc") == ("ok", 1)
    vendor_web.reply(DATA_PATH, kind_archive(("b", ("sym", ".")), ("a/evil", b"x")))
    assert refresh("abc") == ("error", filter_error("OutsideDestinationError").__name__, None)
    assert files(cache) == ["Minutes/", "Minutes/Abc/", "Minutes/Abc/20240102_TXF.csv", "a",
                            "abc.tar"]
    assert (cache / "abc.tar").read_bytes() == first
    assert outside.now() == outside.before


def snapshot(root):
    """Every path below `root`, relative: the bytes of a file, ("link",
    target) for a link, None for a directory; links are not followed."""
    out = {}
    for top, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = None
            else:
                with open(path, "rb") as f:
                    out[rel] = f.read()
    return out


def links_leading_out(root):
    """The links below `root` that lead outside it when an ordinary program
    follows them."""
    real = os.path.realpath(root)
    return [path for path, what in snapshot(root).items() if isinstance(what, tuple) and
            os.path.commonpath([os.path.realpath(os.path.join(root, path)), real]) != real]


LINK_OUTSIDE = ("error", filter_error("LinkOutsideDestinationError").__name__, None)

# Refreshes of the kind abc, each a day archive (unpacked into Minutes/Abc)
# and what the refresh gives. From Minutes/Abc, four ".." lead to the
# directory that holds `outside`.
HOSTILE = {
    # a -> x/y/z/w, then a link through a/../../../.., then a -> . in its place.
    "link-replaced-later-in-the-archive": [
        ([("x/y/z/w", None), ("a", ("sym", "x/y/z/w")),
          ("20240102_TXF.csv", ("sym", "a/../../../../outside/target")), ("a", ("sym", "."))],
         LINK_OUTSIDE)],
    "link-replaced-by-the-next-refresh": [
        ([("x/y/z/w", None), ("a", ("sym", "x/y/z/w")),
          ("20240102_TXF.csv", ("sym", "a/../../../../outside/target"))], ("ok", 1)),
        ([("a", ("sym", "."))], LINK_OUTSIDE)],
    # m lies nowhere: m/m/m/m/../../../.. stays in Minutes/Abc until m is made.
    "dangling-link-then-a-link": [
        ([("20240102_TXF.csv", ("sym", "m/m/m/m/../../../../outside/target"))], ("ok", 1)),
        ([("m", ("sym", "."))], LINK_OUTSIDE)],
    "dangling-link-then-a-directory": [
        ([("20240102_TXF.csv", ("sym", "m/m/m/m/../../../../outside/target"))], ("ok", 1)),
        ([("m", None), ("m/m", ("sym", ".."))], LINK_OUTSIDE)],
    # Declares 1 byte, brings 1 MiB.
    "sparse-size-lie": [
        ([("20240102_TXF.csv", b"1"), ("s", ("sparse", 1, [(0, b"x" * (1 << 20))]))],
         ("error", "ReadError", None))],
    "deep-name": [
        ([("a/" * 80_000 + "f", b"x")], ("error", "OSError", errno.ENAMETOOLONG))],
}


@pytest.mark.parametrize("refreshes", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_archive_sequences(logged_in, vendor_web, cache, outside, refresh, refreshes):
    for members, result in refreshes:
        before = snapshot(cache)
        inner = tar_with(members)
        vendor_web.reply(DATA_PATH, tar_with([("Minutes/Abc/20240102.tar", inner)], "xz"))
        assert refresh("abc") == result
        if result != ("ok", 1):
            # The kind archive was unpacked; nothing of the day archive was.
            assert snapshot(cache) == {**before, "Minutes": None, "Minutes/Abc": None,
                                       "Minutes/Abc/20240102.tar": inner}
        assert links_leading_out(cache) == []
        assert outside.now() == outside.before


# Unpacks k.tar in argv[1] and prints what _CreateData gave.
CREATE_DATA = r"""
import sys
import TavGetKBar
print("started", flush=True)
try:
    TavGetKBar._CreateData(sys.argv[1], "k.tar")
    print(repr(("ok",)))
except BaseException as exc:
    print(repr((type(exc).__name__,)))
"""


def test_a_fifo_at_an_inner_archive_name_is_refused_at_once(tmp_path):
    # A link member replaces the inner archive with a link to a FIFO inside
    # the cache: reading it would wait for a writer for ever.
    os.mkfifo(tmp_path / "planted.fifo")
    (tmp_path / "k.tar").write_bytes(tar_with([
        ("Minutes/Abc/20240102.tar", tar_with([("1_a", b"1")])),
        ("Minutes/Abc/20240102.tar", ("sym", "../../planted.fifo"))]))
    env = dict(os.environ, PYTHONPATH=SITE)
    child = subprocess.Popen([sys.executable, "-c", CREATE_DATA, str(tmp_path)], env=env,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        try:
            child.wait(timeout=2)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGINT)  # Ctrl-C ends whatever it waits in
            child.wait(timeout=1)
    finally:
        child.kill()
        out = child.stdout.read()
        child.stdout.close()
        child.wait()
    assert out == repr((filter_error("SpecialFileError").__name__,)) + "\n"
    assert files(tmp_path) == ["Minutes/", "Minutes/Abc/", "Minutes/Abc/20240102.tar", "k.tar",
                               "planted.fifo"]


# A libarchive built without zlib: it answers ARCHIVE_WARN and reads gzip
# through the outside program "gzip -d".
WITHOUT_ZLIB = r"""
#include <archive.h>
int archive_read_support_filter_gzip(struct archive *a) {
    archive_read_support_filter_program_signature(a, "gzip -d", "\x1f\x8b", 2);
    return ARCHIVE_WARN;
}
"""


def test_a_compression_without_library_support_is_refused(tmp_path):
    (tmp_path / "without_zlib.c").write_text(WITHOUT_ZLIB)
    shim = tmp_path / "without_zlib.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(shim), str(tmp_path / "without_zlib.c"),
                    "-larchive"], check=True)
    bin_dir = tmp_path / "bin"  # a gzip that leaves a mark when it runs
    bin_dir.mkdir()
    (bin_dir / "gzip").write_text(f'#!/bin/sh\ntouch "{tmp_path}/ran"\nexec /bin/gzip "$@"\n')
    (bin_dir / "gzip").chmod(0o755)
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "k.tar").write_bytes(tar_with([("f", b"x")], "gz"))
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    env = dict(os.environ, PYTHONPATH=SITE, LD_PRELOAD=preload,
               PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    child = subprocess.run([sys.executable, "-c", CREATE_DATA, str(cache)], env=env,
                           capture_output=True, text=True, timeout=60)
    assert child.stdout.splitlines()[-1] == repr(("ReadError",)), child.stderr
    assert not (tmp_path / "ran").exists() and files(cache) == ["k.tar"]


@pytest.mark.parametrize("kind, planted, reply, result, last_date", [
    # A link at the kind archive's name, out of the cache: no kind archive.
    ("abc", [("abc.tar", ("sym", "../../outside/target"))], kind_archive(), ("ok", 1), "0"),
    ("abc", [("abc.tar", ("sym", "{outside}/target"))], kind_archive(), ("ok", 1), "0"),
    # The data directory a link out of the cache: it is not listed.
    ("abc", [("abc.tar", b"x"), ("Minutes/Abc", ("sym", "../../../outside/Abc"))], "2",
     ("error", "OSError", errno.EXDEV), None),
    ("abc", [("abc.tar", b"x"), ("Minutes/Abc", ("sym", "{outside}/Abc"))], "2",
     ("error", "OSError", errno.EXDEV), None),
    # A kind that climbs out of the cache.
    ("../abc", [], kind_archive(), ("error", "OSError", errno.EXDEV), "0"),
    # A link that stays inside is followed.
    ("abc", [("abc.tar", b"x"), ("Minutes/Data/20240105_TXF.csv", b""),
             ("Minutes/Abc", ("sym", "Data"))], "2", ("ok", 2), "20240105"),
], ids=["kind-archive", "kind-archive-absolute", "data-directory", "data-directory-absolute",
        "kind", "inside"])
def test_links_on_disk_never_lead_out(logged_in, vendor_web, cache, outside, refresh, kind,
                                      planted, reply, result, last_date):
    make_tree(cache, [(name, (data[0], data[1].format(outside=outside.path))
                       if isinstance(data, tuple) else data) for name, data in planted])
    vendor_web.reply(DATA_PATH, reply)
    assert refresh(kind) == result
    sent = [] if last_date is None else [request_body(kind.replace("/", "%2F"), last_date)]
    assert [r.body for r in vendor_web.received] == sent
    if result == ("ok", 1):
        assert not os.path.islink(cache / "abc.tar")
        assert (cache / "abc.tar").read_bytes() == reply
    assert outside.now() == outside.before


def test_a_nul_in_a_path_is_refused_before_anything_is_sent(logged_in, vendor_web, cache,
                                                              outside, builder):
    for call in (lambda: TavGetKBar._DownloadTick("abc\x00/../x"),
                 lambda: TavGetKBar.GetTAKBar("a", "b", "TXF", "ABC\x00/../x", "0", "1")):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call()
    assert logged_in.received == [] and vendor_web.received == [] and builder.calls == []
    assert not cache.exists()
    make_tree(cache, [("k.tar", tar_with([("f", b"x")]))])
    for path, fname in [(str(cache) + "\x00/..", "k.tar"), (str(cache), "k.tar\x00/../x")]:
        with pytest.raises(ValueError, match="^embedded null byte$"):
            TavGetKBar._CreateData(path, fname)
    assert files(cache) == ["k.tar"] and outside.now() == outside.before


# -- a failed refresh keeps the last good kind archive ------------------------------

INNER_FAILURE = tar_with([("Minutes/Abc/1.tar", tar_with([("1_a", b"1")])),
                          ("Minutes/Abc/2.tar", tar_with([("../evil", b"x")]))])


@pytest.mark.parametrize("previous", [None, kind_archive()], ids=["first", "after-good"])
@pytest.mark.parametrize("reply, error", [
    (b"<html>Service busy</html>", tarfile.ReadError),
    (INNER_FAILURE, filter_error("OutsideDestinationError")),
], ids=["unreadable", "inner-failure"])
def test_the_kind_archive_changes_only_when_the_refresh_succeeds(
        logged_in, vendor_web, cache, outside, previous, reply, error):
    if previous is not None:
        vendor_web.reply(DATA_PATH, previous)
        assert TavGetKBar._DownloadTick("abc") == 1
    vendor_web.reply(DATA_PATH, reply)
    with pytest.raises(error):
        TavGetKBar._DownloadTick("abc")
    # The kind archive as it was (none after a failed first refresh), no
    # pending file beside it; inner archives after a failure stay as files.
    assert [n for n in os.listdir(cache) if n.startswith("abc.tar")] == (
        [] if previous is None else ["abc.tar"])
    if previous is not None:
        assert (cache / "abc.tar").read_bytes() == previous
    if reply is INNER_FAILURE:
        assert (cache / "Minutes/Abc/2.tar").exists()

    # The next refresh asks from where the last good one left off.
    vendor_web.clear()
    vendor_web.reply(DATA_PATH, "2")
    assert TavGetKBar._DownloadTick("abc") == 2
    last = "0" if previous is None else os.listdir(cache / "Minutes/Abc")[-1].split("_")[0]
    assert vendor_web.received[0].body == request_body("abc", last)
    assert outside.now() == outside.before


# -- bombs: no disk left full -------------------------------------------------------

@pytest.fixture
def small_fs(cache):
    """TMP on a tmpfs of 1 MiB (the test command runs in a mount namespace
    of its own); the cache directory on it."""
    cache.parent.mkdir(exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(cache.parent)],
                   check=True)
    yield cache
    subprocess.run(["umount", str(cache.parent)], check=True)


@pytest.mark.parametrize("body", [
    tar_with([("Minutes/Abc/20240102.tar", bytes(16 << 20))], "bz2"),
    sparse_tar("Minutes/Abc/20240102.tar", 100 << 30, [(0, b"x" * 512)]),
], ids=["bzip2", "sparse"])
def test_an_archive_larger_than_the_free_space_is_refused(logged_in, vendor_web, small_fs,
                                                          outside, body):
    assert len(body) < 20_000
    vendor_web.reply(DATA_PATH, body)
    with pytest.raises(OSError) as raised:
        TavGetKBar._DownloadTick("abc")
    assert raised.value.errno == errno.ENOSPC
    assert files(small_fs) == [] and outside.now() == outside.before


def test_sparse_members_keep_their_holes(small_fs):
    small_fs.mkdir()
    inner = sparse_tar("20240102_TXF.csv", 512 << 10, [(0, b"a" * 4096), (256 << 10, b"b" * 4096)])
    (small_fs / "k.tar").write_bytes(tar_with([("Minutes/Abc/20240102.tar", inner)]))
    TavGetKBar._CreateData(str(small_fs), "k.tar")
    written = small_fs / "Minutes/Abc/20240102_TXF.csv"
    assert written.read_bytes() == (b"a" * 4096 + bytes((256 << 10) - 4096) + b"b" * 4096 +
                                    bytes((256 << 10) - 4096))
    assert written.stat().st_blocks * 512 <= 4 * 4096


def test_a_member_whose_write_fails_is_removed(logged_in, vendor_web, small_fs, outside):
    # The sizes fit, but every file takes a page of the file system.
    inner = tar_with([(f"2024{i:04}_TXF.csv", b"x") for i in range(400)])
    vendor_web.reply(DATA_PATH, tar_with([("Minutes/Abc/20240102.tar", inner)], "gz"))
    with pytest.raises(OSError) as raised:
        TavGetKBar._DownloadTick("abc")
    assert raised.value.errno == errno.ENOSPC
    data = small_fs / "Minutes/Abc"
    written = [name for name in os.listdir(data) if name.endswith(".csv")]
    assert 0 < len(written) < 400
    assert all((data / name).read_bytes() == b"x" for name in written)
    assert files(small_fs) == sorted(["Minutes/", "Minutes/Abc/", "Minutes/Abc/20240102.tar"] +
                                     ["Minutes/Abc/" + name for name in written])
    assert outside.now() == outside.before
