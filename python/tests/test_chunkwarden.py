"""The Python module against the command: check() from bytes, a path and a
file gives the records of chunkwarden --json, repair() the bytes of --out,
a thread pool what a serial run gives, and names that are not UTF-8 come
back as the bytes they were.  The fixtures are made here, in code, and
taken from examples/.

Run by scripts/python-test.sh: CHUNKWARDEN_BIN names the command, and the
module is the one built from python/ by pip."""

import concurrent.futures
import json
import os
import struct
import subprocess
import zlib

import pytest

import chunkwarden

PROGRAM = os.environ["CHUNKWARDEN_BIN"]
EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def chunk(kind, body, crc=None):
    data = kind.encode("ascii") + body
    if crc is None:
        crc = zlib.crc32(data)
    return struct.pack(">I", len(body)) + data + struct.pack(">I", crc & 0xFFFFFFFF)


def png(width=16, height=8, text=None, bad_crc=False, window=15):
    rows = b"".join(b"\0" + bytes((x * 7 + y) & 0xFF for x in range(width)) for y in range(height))
    compressor = zlib.compressobj(9, zlib.DEFLATED, window)
    stream = compressor.compress(rows) + compressor.flush()
    out = b"\x89PNG\r\n\x1a\n" + chunk("IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
    if text is not None:
        body = b"Comment\0" + text
        out += chunk("tEXt", body, crc=0x12345678 if bad_crc else None)
    return out + chunk("IDAT", stream) + chunk("IEND", b"")


def fixtures():
    files = {}
    for name in sorted(os.listdir(EXAMPLES)):
        if name.endswith(".png"):
            with open(os.path.join(EXAMPLES, name), "rb") as f:
                files[name] = f.read()
    files["plain.png"] = png()
    files["bad-text.png"] = png(text=b"caf\xe9", bad_crc=True)
    files["small-window.png"] = png(64, 32, window=9)
    files["cut.png"] = png(32, 32)[:-40]
    files["trailing.png"] = png() + b"bytes after the end"
    files["junk.png"] = b"this is no PNG file"
    files["empty.png"] = b""
    return files


OPTION_SETS = [
    ([], {}),
    (["--errors", "--list"], {"errors": True, "list": True}),
    (["-e", "--optimize", "--strip=unused"], {"errors": True, "optimize": True, "strip": "unused"}),
    (["-e", "--correct", "--salvage=all"], {"errors": True, "correct": True, "salvage": "all"}),
]


def kind_of(record):
    if "kind" in record:
        return record["kind"]
    if record.get("reason") == "ERR":
        return "err"
    if "findings" in record:
        return "file"
    return "stream"


def command_records(path, args):
    run = subprocess.run([PROGRAM, "--json"] + args + [path], capture_output=True)
    records = {}
    for line in run.stdout.splitlines():
        record = json.loads(line)
        records.setdefault(kind_of(record), []).append(record)
    return run.returncode, records


def result_records(result):
    records = {"file": [result.file]}
    for kind, items in (("stream", result.streams), ("err", result.errors),
                        ("repair", result.repairs), ("chunk", result.chunks),
                        ("salvage", result.salvage)):
        if items:
            records[kind] = items
    return records


@pytest.fixture
def folder(tmp_path):
    return tmp_path


@pytest.mark.parametrize("args,options", OPTION_SETS)
def test_bytes_path_and_file_give_the_commands_records(folder, args, options):
    checker = chunkwarden.Checker(**options)
    for name, data in fixtures().items():
        path = str(folder / name)
        with open(path, "wb") as f:
            f.write(data)
        code, expected = command_records(path, args)
        from_bytes = chunkwarden.check(data, name=path, **options)
        from_path = checker.check(path)
        with open(path, "rb") as f:
            from_file = checker.check(f)
        for result in (from_bytes, from_path, from_file):
            assert result_records(result) == expected, name
            assert result.status == code & 0x7F, name
            assert result.ok == (code == 0 and not result.findings)


@pytest.mark.parametrize("args,options", OPTION_SETS)
def test_repair_gives_the_bytes_of_out(folder, args, options):
    for name, data in fixtures().items():
        path = str(folder / name)
        out = str(folder / "out.png")
        with open(path, "wb") as f:
            f.write(data)
        if os.path.exists(out):
            os.unlink(out)
        subprocess.run([PROGRAM] + args + ["--out", out, path], capture_output=True)
        if os.path.exists(out):
            with open(out, "rb") as f:
                assert chunkwarden.repair(data, name=path, **options) == f.read(), name
        else:
            with pytest.raises(chunkwarden.UnreadableError) as caught:
                chunkwarden.repair(data, name=path, **options)
            assert caught.value.result.status & chunkwarden.FILE_ERROR


def test_repair_to_paths_as_the_command_writes_them(folder):
    with open(os.path.join(EXAMPLES, "too-far-back.png"), "rb") as f:
        data = f.read()
    mine, theirs = str(folder / "mine.png"), str(folder / "theirs.png")
    for path in (mine, theirs):
        with open(path, "wb") as f:
            f.write(data)
    result = chunkwarden.repair(mine, in_place=True, backup=".orig")
    assert result.status == chunkwarden.TOO_FAR_BACK
    subprocess.run([PROGRAM, "--in-place", theirs], capture_output=True)
    with open(mine, "rb") as a, open(theirs, "rb") as b, open(mine + ".orig", "rb") as kept:
        assert a.read() == b.read()
        assert kept.read() == data
    out = str(folder / "sub" / "copy.png")
    result = chunkwarden.repair(theirs, out=out, make_dirs=True)
    assert os.path.exists(out)
    refused = chunkwarden.repair(theirs, out=out, no_clobber=True)
    assert refused.status & chunkwarden.WRITE_ERROR


def test_salvage_and_list_chunks(folder):
    cut = png(32, 32)[:-60]
    path = str(folder / "cut.png")
    with open(path, "wb") as f:
        f.write(cut)
    out = str(folder / "salvaged.png")
    subprocess.run([PROGRAM, "--salvage", "--out", out, path], capture_output=True)
    with open(out, "rb") as f:
        assert chunkwarden.salvage(cut) == f.read()
    with pytest.raises(chunkwarden.UnreadableError):
        chunkwarden.salvage(b"no PNG")
    chunks = chunkwarden.list_chunks(png(text=b"hello"))
    assert [c["type"] for c in chunks] == ["IHDR", "tEXt", "IDAT", "IEND"]
    assert chunks[1]["text"] == "hello"


def test_a_thread_pool_gives_the_serial_results():
    files = list(fixtures().items()) * 4
    options = {"errors": True, "list": True, "optimize": True, "concurrent": "always"}

    def one(item):
        name, data = item
        result = chunkwarden.check(data, name=name, **options)
        try:
            copy = chunkwarden.repair(data, name=name, **options)
        except chunkwarden.UnreadableError:
            copy = None
        return result_records(result), result.status, copy

    serial = [one(item) for item in files]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        assert list(pool.map(one, files)) == serial
    # One Checker shared by the threads: they take turns.
    shared = chunkwarden.Checker(**options)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda item: result_records(shared.check(item[1], name=item[0])),
                                files))
    assert results == [s[0] for s in serial]


def test_names_that_are_not_utf8_round_trip(folder):
    raw = os.fsencode(str(folder)) + b"/caf\xe9 \xff\xfe.png"
    with open(raw, "wb") as f:
        f.write(png(text=b"x", bad_crc=True))
    name = os.fsdecode(raw)
    for result in (chunkwarden.check(name), chunkwarden.check(open(raw, "rb").read(), name=raw)):
        assert os.fsencode(result.name) == raw
        assert all(os.fsencode(r["file"]) == raw for r in result.records())
    code, expected = command_records(raw, [])
    assert result_records(chunkwarden.check(name)) == expected
    text_name = folder / "naïve ☃.png"
    text_name.write_bytes(png())
    assert chunkwarden.check(str(text_name)).name == str(text_name)


def test_text_lines_and_version():
    data = png(text=b"x", bad_crc=True)
    result = chunkwarden.check(data, name="t.png", text=True)
    assert result.lines.endswith(b" t.png\n")
    assert chunkwarden.check(data).lines is None
    run = subprocess.run([PROGRAM, "--version"], capture_output=True, text=True)
    assert run.stdout.split()[1] == chunkwarden.__version__


def test_bad_options_and_sources():
    with pytest.raises(ValueError):
        chunkwarden.Checker(strip="sideways")
    with pytest.raises(ValueError):
        chunkwarden.Checker(strip_types=["IDAT"])
    with pytest.raises(TypeError):
        chunkwarden.check(12.5)


def test_other_threads_run_while_a_check_waits():
    """The check releases the GIL: its read of a pipe waits for the rest of a
    file that this thread writes (more than a pipe holds, so the write
    cannot end before the check reads) and then closes.  Held, the two
    would wait for each other for ever: faulthandler ends the process
    instead."""
    import faulthandler
    import threading

    data = png(text=b"x" * 200000)
    read_end, write_end = os.pipe()
    results = []
    reader = threading.Thread(
        target=lambda: results.append(chunkwarden.check(os.fdopen(read_end, "rb"), name="pipe.png")))
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        reader.start()
        view = memoryview(data)
        while view:
            view = view[os.write(write_end, view):]
        os.close(write_end)
        reader.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert results[0].status == 0 and results[0].name == "pipe.png"
    assert results[0].file == chunkwarden.check(data, name="pipe.png").file
