"""Check and repair damaged PNG files: the checks of the chunkwarden command
in-process, on libchunkwarden.

    result = chunkwarden.check("image.png")        # a path, bytes or a file
    result.ok, result.status, result.findings, result.streams
    fixed = chunkwarden.repair(data)                 # the repaired copy, bytes

A damaged file is a result, not an exception.  The records are those the
command's --json prints, as dicts; file names that are not valid UTF-8 come
back as str with surrogate escapes (os.fsencode gives the bytes back).

One Checker (context) per thread at a time; the module's functions make one
for each call.  The checks run with the GIL released.  A fault of the library
itself aborts the process: check files that must not take the host down in
a process of their own (multiprocessing).
"""

import json
import os

from . import _chunkwarden

__all__ = ["Checker", "Result", "UnreadableError", "check", "repair", "salvage",
           "list_chunks", "__version__"]

__version__ = _chunkwarden.version()

# The status bits (the command's exit code bits).
TOO_FAR_BACK = 0x01
CRC_ERROR = 0x02
BAD_LENGTH = 0x04
TRUNCATED = 0x08
FILE_ERROR = 0x10
WRITE_ERROR = 0x20
UNEXPECTED_ERROR = 0x40

_STRIP_LEVELS = {"none": 0, "crc": 1, "unsafe": 2, "unused": 3, "transform": 4,
                 "color": 5, "all": 6}
_CONCURRENT = {"auto": 0, "off": 1, "always": 2}
_MAX_LARGEST = 0x7FFFFFFF


class Result:
    """One file's records, as the command's --json prints them."""

    __slots__ = ("status", "file", "streams", "errors", "repairs", "chunks",
                 "salvage", "output", "lines", "messages", "incomplete")

    def __init__(self, raw):
        (self.status, files, streams, errors, repairs, chunks, salvage,
         self.output, self.lines, self.messages, incomplete) = raw
        self.file = json.loads(files[0]) if files and files[0] else {}
        self.streams = [json.loads(r) for r in streams]
        self.errors = [json.loads(r) for r in errors]
        self.repairs = [json.loads(r) for r in repairs]
        self.chunks = [json.loads(r) for r in chunks]
        self.salvage = [json.loads(r) for r in salvage]
        self.incomplete = bool(incomplete)

    @property
    def ok(self):
        """Nothing found: no status bit and no finding."""
        return self.status == 0 and not self.findings

    @property
    def findings(self):
        """The FILE record's findings words ("crc", "optimized", ...)."""
        return list(self.file.get("findings", []))

    @property
    def name(self):
        return self.file.get("file")

    def records(self):
        """Every record, the FILE record last."""
        return (self.chunks + self.streams + self.errors + self.repairs +
                self.salvage + [self.file])

    def __repr__(self):
        return "<chunkwarden.Result %r status=0x%02x findings=%r>" % (
            self.name, self.status, self.findings)


class UnreadableError(Exception):
    """No copy could be written; .result holds the file's records."""

    def __init__(self, result):
        super().__init__("%s: no copy could be written (status 0x%02x, %s)" % (
            result.name, result.status, ",".join(result.findings) or "ok"))
        self.result = result


def _options(errors=False, strip="none", strip_types=(), keep_types=(), max=0,
             optimize=False, correct=False, salvage=False, list=False,
             concurrent="auto", text=False, no_clobber=False, make_dirs=False,
             keep_partial=False, preserve=False, backup=None):
    if isinstance(strip, str):
        if strip not in _STRIP_LEVELS:
            raise ValueError("not a strip level: %r" % strip)
        strip = _STRIP_LEVELS[strip]
    if salvage == "all":
        salvage = 2
    elif salvage in (True, "trusted"):
        salvage = 1
    elif salvage in (False, None):
        salvage = 0
    else:
        raise ValueError("not a salvage mode: %r" % (salvage,))
    if isinstance(concurrent, bool):
        concurrent = "auto" if concurrent else "off"
    if concurrent not in _CONCURRENT:
        raise ValueError("not a concurrent mode: %r" % (concurrent,))
    if max is True:
        max = _MAX_LARGEST
    return {"errors": int(bool(errors)), "strip": int(strip),
            "strip_types": [str(t) for t in strip_types],
            "keep_types": [str(t) for t in keep_types], "max": int(max),
            "optimize": int(bool(optimize)), "correct": int(bool(correct)),
            "salvage": salvage, "list": int(bool(list)),
            "concurrent": _CONCURRENT[concurrent], "text": int(bool(text)),
            "no_clobber": int(bool(no_clobber)), "make_dirs": int(bool(make_dirs)),
            "keep_partial": int(bool(keep_partial)), "preserve": int(bool(preserve)),
            "backup": backup}


def _source(source, name):
    """(kind, source, name): bytes-like objects are the file's bytes, str and
    path-like objects its path, objects with fileno() its descriptor, other
    objects with read() give its bytes."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _chunkwarden.FROM_MEMORY, source, name
    if isinstance(source, (str, os.PathLike)):
        if name is not None and os.fsencode(name) != os.fsencode(source):
            raise ValueError("a path is its own name")
        return _chunkwarden.FROM_PATH, source, None
    fileno = getattr(source, "fileno", None)
    if fileno is not None:
        try:
            fd = fileno()
        except (OSError, ValueError, AttributeError):
            fd = None
        if fd is not None:
            if name is None:
                name = getattr(source, "name", None)
                if not isinstance(name, (str, bytes)):
                    name = None
            return _chunkwarden.FROM_FD, fd, name
    read = getattr(source, "read", None)
    if read is not None:
        return _chunkwarden.FROM_MEMORY, read(), name
    raise TypeError("a path, bytes or a file is needed, not %s" % type(source).__name__)


class Checker:
    """One context for many files, with these options (the command's long
    options: errors, strip, strip_types, keep_types, max, optimize, correct,
    salvage, list, concurrent, text, no_clobber, make_dirs, keep_partial,
    preserve, backup).  One thread at a time uses it; others wait."""

    def __init__(self, **options):
        self._options = _options(**options)
        self._context = _chunkwarden.Context(self._options)

    def _run(self, source, name, target_kind, target):
        kind, source, name = _source(source, name)
        return Result(self._context.run(kind, source, name, target_kind, target))

    def check(self, source, name=None):
        """The records of one file: a path, bytes or a file."""
        return self._run(source, name, _chunkwarden.TO_NONE, None)

    def repair(self, source, out=None, in_place=False, name=None):
        """The repaired copy: as bytes (UnreadableError when none can be made),
        or, with out (a path or a file) or in_place, written as the command
        writes it, and the Result returned."""
        if in_place:
            if out is not None:
                raise ValueError("in_place writes over the input: no out")
            return self._run(source, name, _chunkwarden.TO_IN_PLACE, None)
        if out is None:
            result = self._run(source, name, _chunkwarden.TO_MEMORY, None)
            if result.output is None:
                raise UnreadableError(result)
            return result.output
        if isinstance(out, (str, bytes, os.PathLike)):
            return self._run(source, name, _chunkwarden.TO_PATH, out)
        return self._run(source, name, _chunkwarden.TO_FD, out.fileno())


def check(source, name=None, **options):
    """The records of one file (a path, bytes or a file) as a Result."""
    return Checker(**options).check(source, name=name)


def repair(source, out=None, in_place=False, backup=None, name=None, **options):
    """The repaired copy of a file: bytes, or written to out or in place."""
    if backup is not None:
        options["backup"] = backup
    return Checker(**options).repair(source, out=out, in_place=in_place, name=name)


def salvage(source, mode="trusted", out=None, name=None, **options):
    """The image of an unreadable file decoded as far as it goes ("trusted":
    its rows the CRCs vouch for, "all": every row that decodes): bytes, or
    written to out; UnreadableError when nothing can be salvaged."""
    options["salvage"] = mode
    return Checker(**options).repair(source, out=out, name=name)


def list_chunks(source, name=None, **options):
    """The chunk records of one file (the command's --list), as dicts."""
    options["list"] = True
    return Checker(**options).check(source, name=name).chunks
