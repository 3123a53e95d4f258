"""The minute-data cache of TavGetKBar: _DownloadTick's request and reply
table, _CreateData's nested unpacking under the extraction rule, and
GetTAKBar handing over to the outside bar builder."""
import hashlib
import io
import os
import tarfile
import urllib.error

import numpy as np
import pytest

import TavGetKBar
from peers.vendor_web import (ACCOUNT_EMAIL, ACCOUNT_PASSWORD, DATA_PATH, MINUTE_PRODUCTS,
                              READY_BARS_PATH, minute_archive, tar_bytes, trading_days)

NO_LOGIN = "請先登入或開啟Tavrin\n"
FAILED = "下載失敗\n"
DIGEST = hashlib.sha512(ACCOUNT_PASSWORD.encode()).hexdigest()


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
    a directory, ("sym", target) or ("hard", target) for a link."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:" + compression) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if isinstance(data, tuple):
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
    if printed is None:  # three bytes that are not "2": written, then unpacked
        with pytest.raises(tarfile.ReadError):
            TavGetKBar._DownloadTick("xyz")
        assert (cache / "xyz.tar").read_bytes() == body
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
    (("../evil", b"x"), tarfile.OutsideDestinationError),
    (("Minutes/../../evil", b"x"), tarfile.OutsideDestinationError),
    (("Minutes\\..\\evil", b"x"), tarfile.OutsideDestinationError),
    (("/tmp/evil", b"x"), tarfile.AbsolutePathError),
    (("C:evil", b"x"), tarfile.AbsolutePathError),
    (("Minutes/l", ("sym", "../../evil")), tarfile.LinkOutsideDestinationError),
    (("Minutes/l", ("sym", "/etc")), tarfile.AbsoluteLinkError),
    (("Minutes/l", ("hard", "../evil")), tarfile.LinkOutsideDestinationError),
    (("Minutes/l/evil", b"x"), tarfile.OutsideDestinationError),  # below the link "l -> ."
])
def test_extraction_rule_refuses_the_whole_archive(tmp_path, bad, error):
    root = tmp_path / "cache"
    root.mkdir()
    members = [("Minutes", None), ("Minutes/ok", b"ok")]
    if bad[0] == "Minutes/l/evil":
        members.append(("Minutes/l", ("sym", ".")))
    (root / "k.tar").write_bytes(tar_with(members + [bad, ("after", b"a")]))
    with pytest.raises(error):
        TavGetKBar._CreateData(str(root), "k.tar")
    assert files(tmp_path) == ["cache/", "cache/k.tar"]


def test_inner_archives_after_a_failure_remain(tmp_path):
    good = tar_with([("1_a", b"1")])
    outer = tar_with([("M/K/1.tar", good), ("M/K/2.tar", tar_with([("../evil", b"x")])),
                      ("M/K/3.tar", good)])
    (tmp_path / "k.tar").write_bytes(outer)
    with pytest.raises(tarfile.OutsideDestinationError):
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


def test_symbolic_links_on_disk_are_never_followed(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "target").write_bytes(b"keep")
    cache = tmp_path / "cache"
    (cache / "Minutes" / "Q").mkdir(parents=True)
    (cache / "Minutes" / "Q" / "f.tar").symlink_to(outside / "target")
    (cache / "Minutes" / "Xyz").symlink_to(outside, target_is_directory=True)

    # A file member replaces the link that lies in its place...
    (cache / "k.tar").write_bytes(tar_with([("Minutes/Q/f.tar", tar_with([("g", b"x")]))]))
    TavGetKBar._CreateData(str(cache), "k.tar")
    assert files(cache / "Minutes" / "Q") == ["g"]
    # ...and a directory link on the way is refused, for files and nested archives.
    for name, data in [("Minutes/Xyz/g", b"x"), ("Minutes/Xyz/p.tar", tar_with([("g", b"x")]))]:
        (cache / "k.tar").write_bytes(tar_with([(name, data)]))
        with pytest.raises(NotADirectoryError):
            TavGetKBar._CreateData(str(cache), "k.tar")
    assert files(outside) == ["target"] and (outside / "target").read_bytes() == b"keep"


@pytest.mark.parametrize("path, fname, error", [
    ("missing", "k.tar", FileNotFoundError), (None, "k.tar", TypeError), ("x", 1, TypeError)])
def test_create_data_arguments(tmp_path, path, fname, error):
    with pytest.raises(error):
        TavGetKBar._CreateData(str(tmp_path / path) if path else path, fname)
