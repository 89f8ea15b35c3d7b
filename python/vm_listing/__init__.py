"""List VM instruction records as assembly-like text, and back.

A record is a 32-byte little-endian image of one VM instruction: a VM
operation with register and value operands, or a native-code record with up
to 16 bytes of 32-bit x86 code. Any 32 bytes are a record that can be listed.

>>> import vm_listing
>>> sample = bytes.fromhex("663da38848b621becd0c5c8d54126590 00 10 00"
...                        " 000d8b2c 65 e058cce4 b501852f")
>>> vm_listing.format(sample)
'mov eax,[0x2c8b0d00]\\n'
>>> vm_listing.assemble("mov eax,[0x2c8b0d00]")[16:23].hex()
'001000000d8b2c'

The functions are the library's own, through the module's C extension
(vm_listing._native), which is linked with it.
"""

from __future__ import annotations

import os
from typing import (TYPE_CHECKING, Callable, Iterator, List, NamedTuple, Optional, Protocol,
                    Sequence, Union)

from . import _native
from ._native import Record
from ._version import VERSION as _VERSION

if TYPE_CHECKING:
    import numpy

__all__ = ["format", "format_run", "listing", "records", "as_array", "assemble", "scan", "scan_piece",
           "scan_join", "Scanner", "Record", "ScanRun", "AssemblyError", "is_whole_x86", "RECORD_SIZE",
           "MAX_LENGTH", "MIN_RECORDS", "MIN_SCORE", "SCAN_PIECE_ALIGN", "X86_DECODER",
           "__version__"]

RECORD_SIZE: int = _native.RECORD_SIZE
"""Bytes in one record."""
MAX_LENGTH: int = _native.MAX_LENGTH
"""Longest text of one record, its line end included."""

Buffer = Union[bytes, bytearray, memoryview]

__version__: str = _VERSION
"""The package's version, as its metadata says: the library's it was made for."""


class AssemblyError(ValueError):
    """A line of text that is not a record's listing.

    ``line`` and ``column`` are 1-based; ``expected`` says what was expected
    there, ``text`` is the line itself.
    """

    def __init__(self, line: int, column: int, expected: str, text: str) -> None:
        super().__init__(f"line {line}, column {column}: {expected}")
        self.line = line
        self.column = column
        self.expected = expected
        self.text = text



def _require_buffer(data: object, what: str) -> None:
    """TypeError, in the words of every call, for what is not bytes-like."""
    try:
        memoryview(data).release()
    except TypeError:
        raise TypeError(f"{what} must be a bytes-like object, not {type(data).__name__}") from None


def format(image: Buffer) -> str:  # noqa: A001 - the listing's own word
    """The text of one 32-byte record, its line end included, as the listing
    prints it; "" for an operation without text."""
    return _native.format(image)


def listing(data: Buffer, *, offsets: bool = False, offset: int = 0) -> str:
    """The text of records lying back to back, the same as vm_disasm (with
    -o when ``offsets``, counting from ``offset`` for the first record, so
    that a slice of a file keeps its offsets), listed by the library into
    the result itself: no copy of ``data`` and no buffer beside the text,
    whatever its size, without the GIL."""
    if not isinstance(offset, int) or isinstance(offset, bool) or offset < 0 or offset >= 1 << 64:
        raise ValueError(f"offset must be an int from 0 to 2**64 - 1, not {offset!r}")
    return _native.listing(data, bool(offsets), offset)


def as_array(data: Buffer) -> "numpy.ndarray":
    """The records lying back to back in ``data`` as a NumPy structured
    array over its bytes, without a copy (a strided memoryview is copied
    first): one element a record, with the fields x86_code (16 bytes), kind,
    opcode, reg1, value1, reg2, value2 and extra, little-endian whatever the
    host, for work on whole columns (``a["opcode"] == 16``,
    ``pandas.DataFrame(a[["kind", "opcode"]])``). Writable when ``data``
    is. Needs NumPy (ImportError without it); a cut record at the end raises
    ValueError, what is not bytes-like TypeError."""
    _require_buffer(data, "data")
    import numpy  # optional: only this call needs it
    view = memoryview(data)
    if not view.contiguous:
        view = memoryview(view.tobytes())
    view = view.cast("B")
    count, trailing = divmod(len(view), RECORD_SIZE)
    if trailing:
        raise ValueError(f"data is not whole {RECORD_SIZE}-byte records: {trailing} trailing "
                         f"byte{'s' if trailing != 1 else ''} after {count} records")
    return numpy.frombuffer(view, dtype=_record_dtype(numpy), count=count)


_DTYPE = None


def _record_dtype(numpy: object) -> "numpy.dtype":
    global _DTYPE
    if _DTYPE is None:
        fields = _native.FIELD_OFFSETS  # the record's, from its header
        names = ["x86_code", "kind", "opcode", "reg1", "value1", "reg2", "value2", "extra"]
        _DTYPE = numpy.dtype({  # type: ignore[attr-defined]
            "names": names,
            "formats": [("u1", 16), "u1", "u1", "u1", "<u4", "u1", "<u4", "<u4"],
            "offsets": [fields[name] for name in names],
            "itemsize": RECORD_SIZE})
    return _DTYPE


def records(data: Buffer, offset: int = 0) -> Iterator[Record]:
    """The records lying back to back in ``data`` (bytes, bytearray,
    memoryview, mmap), read in place, without a copy of ``data``; the first
    one's ``offset`` is ``offset``, as in Capstone's ``disasm(code,
    offset)``. Their texts come from the library, each when first read. A cut
    record at the end raises ValueError when it is reached; what is not
    bytes-like raises TypeError at once."""
    _require_buffer(data, "data")
    if not isinstance(offset, int) or isinstance(offset, bool) or offset < 0:
        raise ValueError(f"offset must be an int of 0 or more, not {offset!r}")
    if offset >= 1 << 64:
        raise ValueError(f"offset must be an int from 0 to 2**64 - 1, not {offset!r}")
    return _native.records(data, offset)


class ScanRun(NamedTuple):
    """A run of records found by :func:`scan`."""

    offset: int
    """Byte offset of its first record."""
    records: int
    """Number of records in it."""
    native_records: int
    """Of them, records of native code (one or more code bytes)."""
    score: float
    """Its evidence of being code, in bits."""

    @property
    def end(self) -> int:
        """Byte offset just past its last record."""
        return self.offset + self.records * RECORD_SIZE

    @property
    def native_share(self) -> float:
        """Share of its records that are native code, 0 to 1."""
        return self.native_records / self.records


def format_run(run: ScanRun, file: Union[bytes, str, None] = None, *, json: bool = False) -> str:
    """``run`` as vm_scan reports it, by the library's own code (no line
    end): its line (``0x0000a0c0  12 records  score 87.5  17% native``),
    or with ``json`` its JSON object, whose "file" is ``file`` when given
    (a str as its UTF-8, bytes as they are, those beyond UTF-8 as \\udcXX)."""
    name = os.fsencode(file) if isinstance(file, str) else file
    if name is not None and not json:
        raise ValueError("a file name goes with json=True only")
    return _native.format_run(run.offset, run.records, run.native_records, run.score,
                              None if name is None else bytes(name), bool(json))


MIN_RECORDS: int = _native.MIN_RECORDS
"""The shortest run that :func:`scan` reports by default."""
MIN_SCORE: float = _native.MIN_SCORE
"""The score, in bits, that a run needs by default."""
SCAN_PIECE_ALIGN: int = _native.SCAN_PIECE_ALIGN
"""Where a piece of :func:`scan_piece` may start: a multiple of this (8 MiB)."""


X86_DECODER: Optional[str] = _native.X86_DECODER
"""The x86 decoder that :func:`scan` checks native code with by default,
as vm_scan does (Zydis 4's soname), or None when this machine has none."""

is_whole_x86: Callable[[Buffer], bool] = _native.is_whole_x86

# The default check: the library's own, run in C on the scan's threads.
_DEFAULT_CHECK: Optional[Callable[[bytes], bool]] = is_whole_x86 if X86_DECODER else None


def _scan_options(min_records: int, min_score: float) -> float:
    """The score a scan needs, as a float, once both thresholds are known
    to be what the C call takes."""
    if (not isinstance(min_records, int) or isinstance(min_records, bool) or min_records < 1
            or min_records >= 1 << 64):
        raise ValueError(f"min_records must be an int from 1 to 2**64 - 1, not {min_records!r}")
    try:  # an int past any float overflows: refused as any other
        score = float(min_score) if isinstance(min_score, (int, float)) else -1.0
    except OverflowError:
        score = -1.0
    if isinstance(min_score, bool) or not score >= 0:
        raise ValueError(f"min_score must be a number of 0 or more, not {min_score!r}")
    return score


def _runs(found: List[tuple]) -> List[ScanRun]:
    return list(map(ScanRun._make, found))


def scan(data: Buffer, *, min_records: int = MIN_RECORDS, min_score: float = MIN_SCORE,
         native_check: Optional[Callable[[bytes], bool]] = _DEFAULT_CHECK,
         threads: int = 1) -> List[ScanRun]:
    """The runs of VM records found inside ``data`` (any bytes-like object,
    an mmap of a dump say, read in place), at any byte offset, in order, as
    the vm_scan program finds them: runs of ``min_records`` records or more
    that score ``min_score`` bits or more. ``native_check`` is called with
    the 1 to 16 code bytes of each possible native-code record and says
    whether they are whole x86 instructions: by default vm_scan's check,
    :func:`is_whole_x86`, when there is a decoder (:data:`X86_DECODER`);
    None takes any code bytes (vm_scan --no-x86-check). ``threads`` scans
    on that many threads (0: one a processor), in parts of the data, as
    vm_scan scans a file: the same runs as one thread's. The scan runs
    without the GIL; a check in Python takes it for each call, so that it
    runs one thread at a time.

    >>> code = assemble("mov ecx,0x00401000\\n vm_push edx\\n add esi,edi\\n"
    ...                 "xor eax,0x0000002a\\n mov [ebx+0x00000010],ecx\\n vm_pop edi\\n"
    ...                 "sub edx,esi\\n mov eax,[0x00402000]\\n here x86 codes:0x8b 0xc0\\n"
    ...                 "idiv ebx\\n vm_pushad\\n add ecx,[0x00403000]")
    >>> [run[:3] for run in scan(b"\\xff" * 5 + code + b"\\xff" * 40)]
    [(5, 12, 1)]
    """
    if not isinstance(threads, int) or isinstance(threads, bool) or not 0 <= threads <= 1024:
        raise ValueError(f"threads must be an int from 0 to 1024, not {threads!r}")
    score = _scan_options(min_records, min_score)
    _require_buffer(data, "data")
    return _runs(_native.scan(data, min_records, score, native_check, threads))


class _Digest(Protocol):
    def update(self, data: Buffer, /) -> None: ...


class Scanner:
    """A scan of input that comes in pieces (a file read a block at a time,
    a pipe): :meth:`feed` each piece in order, then :meth:`finish`; each
    gives the runs decided by then, in order. The runs are those
    :func:`scan` finds in the pieces joined, with the same options; the
    scanner holds no input of its own, whatever the run's length. Each call
    runs without the GIL; one call at a time uses a scanner.

    >>> code = assemble("mov ecx,0x00401000\\n vm_push edx\\n add esi,edi\\n"
    ...                 "xor eax,0x0000002a\\n mov [ebx+0x00000010],ecx\\n vm_pop edi\\n"
    ...                 "sub edx,esi\\n mov eax,[0x00402000]\\n here x86 codes:0x8b 0xc0\\n"
    ...                 "idiv ebx\\n vm_pushad\\n add ecx,[0x00403000]")
    >>> with Scanner() as scanner:
    ...     found = scanner.feed(b"\\xff" * 5 + code[:100]) + scanner.feed(code[100:])
    ...     found += scanner.finish()
    >>> [run[:3] for run in found]
    [(5, 12, 1)]
    """

    def __init__(self, *, min_records: int = MIN_RECORDS, min_score: float = MIN_SCORE,
                 native_check: Optional[Callable[[bytes], bool]] = _DEFAULT_CHECK) -> None:
        score = _scan_options(min_records, min_score)
        self._scanner: Optional[_native.Scanner] = _native.Scanner(min_records, score,
                                                                   native_check)
        self._finished = False

    def feed(self, data: Buffer) -> List[ScanRun]:
        """Scans the next bytes; the runs decided."""
        if self._finished or self._scanner is None:
            raise ValueError("the scanner is finished")
        _require_buffer(data, "data")
        return _runs(self._scanner.feed(data))

    def finish(self) -> List[ScanRun]:
        """Ends the input; the runs left."""
        if self._finished or self._scanner is None:
            raise ValueError("the scanner is finished")
        self._finished = True
        return _runs(self._scanner.finish())

    @property
    def undecided(self) -> int:
        """The offset before which no run still to come starts."""
        return self._scanner.undecided() if self._scanner is not None else 0

    def close(self) -> None:
        """Frees the scanner (finished or not)."""
        if getattr(self, "_scanner", None) is not None:
            self._scanner.close()
            self._scanner = None

    def __enter__(self) -> "Scanner":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def scan_piece(data: Buffer, begin: int, end: int, *, min_records: int = MIN_RECORDS,
               min_score: float = MIN_SCORE,
               native_check: Optional[Callable[[bytes], bool]] = _DEFAULT_CHECK,
               digest: Optional[_Digest] = None) -> bytes:
    """Scans bytes ``begin`` to ``end`` of ``data`` alone, without what
    comes before them, for a scan cut into pieces that other processes or
    machines scan (``data`` is the whole source: an mmap of the file); the
    summary returned goes, with the other pieces' in order, to
    :func:`scan_join`, which gives the runs :func:`scan` gives. ``begin`` is
    a multiple of :data:`SCAN_PIECE_ALIGN`, ``end`` one too or the end of
    ``data``. A summary is this library build's own bytes, for its own join.
    OSError when ``data`` could not be read (an mmap of a file that shrank
    raises SIGBUS instead: hold the file still). With ``digest`` (a hashlib
    object, say), the piece's bytes go to ``digest.update`` in order as the
    scan reads them: a piece's hash in the scan's own pass over its bytes."""
    score = _scan_options(min_records, min_score)
    for name, value in (("begin", begin), ("end", end)):
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise ValueError(f"{name} must be an int of 0 or more, not {value!r}")
    _require_buffer(data, "data")
    with memoryview(data) as view:
        size = view.nbytes
    if begin % SCAN_PIECE_ALIGN or not begin < end <= size or (
            end % SCAN_PIECE_ALIGN and end != size):
        raise ValueError(f"{begin}..{end} is no piece of {size} bytes: it starts at a "
                         f"multiple of {SCAN_PIECE_ALIGN} and ends at one or at the end")
    summary, hashed = _native.scan_piece(data, begin, end, min_records, score, native_check,
                                         digest)
    if digest is not None and hashed < end:  # what the scan's reads left out
        with memoryview(data) as whole, whole.cast("B") as view:
            for at in range(hashed, end, 1 << 22):
                digest.update(view[at:min(at + (1 << 22), end)])
    return summary


def scan_join(data: Buffer, summaries: Sequence[bytes], *, min_records: int = MIN_RECORDS,
              min_score: float = MIN_SCORE,
              native_check: Optional[Callable[[bytes], bool]] = _DEFAULT_CHECK) -> List[ScanRun]:
    """The runs of a scan cut into pieces: the :func:`scan_piece` summaries
    of pieces that cover ``data`` from start to end, in order, with the
    options they were made with. The runs are those :func:`scan` finds;
    ``data`` is read only where a piece left a part to the join. ValueError
    for summaries that do not cover ``data``, are out of order, damaged,
    were made with other options or by another build, or hold what no scan
    of the piece leaves (runs past its end, say), before any run is found."""
    score = _scan_options(min_records, min_score)
    pieces = [bytes(s) for s in summaries]
    _require_buffer(data, "data")
    return _runs(_native.scan_join(data, pieces, min_records, score, native_check))


def assemble(text: str) -> bytes:
    """The records of listing text, as vm_asm makes them: one per line of
    text; blank lines, comments (; or # to the end of the line), the indented
    lines after native code (vm_disasm -d's x86), '==> NAME <==' headers and
    vm_disasm -o's offsets are passed over; an indented line elsewhere is text.
    A bad line raises AssemblyError with its line and column."""
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    if text.startswith("\ufeff"):  # a byte-order mark an editor put first
        text = text[1:]
    data = text.encode("utf-8")  # any byte beyond ASCII is refused where it stands
    images, lines, column, message = _native.assemble(data)
    if column:
        line = data.split(b"\n")[lines - 1]
        at = len(line[:column - 1].decode("utf-8", "replace")) + 1  # in characters
        raise AssemblyError(lines, at, message, line.decode("utf-8", "replace"))
    return images
