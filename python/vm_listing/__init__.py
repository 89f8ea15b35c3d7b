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

The functions call the shared library libvm_listing.so.1 through ctypes.
"""

from __future__ import annotations

import ctypes
import mmap
import os
import struct
import sys
from array import array
from functools import partial
from itertools import repeat
from operator import itemgetter
from typing import (TYPE_CHECKING, Callable, Iterator, List, NamedTuple, Optional, Protocol,
                    Sequence, Tuple, Union)

from . import _x86
from ._library import load as _load
from ._version import VERSION as _VERSION

if TYPE_CHECKING:
    import numpy

__all__ = ["format", "format_run", "listing", "records", "as_array", "assemble", "scan",
           "scan_piece", "scan_join", "Scanner", "Record", "ScanRun", "AssemblyError", "is_whole_x86",
           "RECORD_SIZE", "MAX_LENGTH", "MIN_RECORDS", "MIN_SCORE", "SCAN_PIECE_ALIGN", "X86_DECODER",
           "__version__"]

RECORD_SIZE = 32
"""Bytes in one record."""
MAX_LENGTH = 96
"""Longest text of one record, its line end included."""

Buffer = Union[bytes, bytearray, memoryview]

_lib = _load()
_lib.vm_listing_format.restype = ctypes.c_size_t
_lib.vm_listing_format.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
_lib.vm_listing_format_records.restype = ctypes.c_size_t
_lib.vm_listing_format_records.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                           ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
_lib.vm_listing_format_records_at.restype = ctypes.c_size_t
_lib.vm_listing_format_records_at.argtypes = [
    ctypes.c_void_p, ctypes.c_size_t, ctypes.c_ulonglong, ctypes.c_void_p, ctypes.c_size_t,
    ctypes.POINTER(ctypes.c_size_t)]
_lib.vm_listing_assemble_line.restype = ctypes.c_size_t
_lib.vm_listing_assemble_line.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                          ctypes.c_char_p, ctypes.c_size_t]
_lib.vm_listing_assemble_text.restype = ctypes.c_size_t
_lib.vm_listing_assemble_text.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
    ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_size_t),
    ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p, ctypes.c_size_t]


class _ScanRun(ctypes.Structure):
    _fields_ = [("offset", ctypes.c_ulonglong), ("records", ctypes.c_ulonglong),
                ("native_records", ctypes.c_ulonglong), ("score", ctypes.c_double)]


_NativeCheck = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_size_t,
                                ctypes.c_void_p)


class _ScanOptions(ctypes.Structure):
    _fields_ = [("min_records", ctypes.c_size_t), ("min_score", ctypes.c_double),
                ("native_check", _NativeCheck), ("native_context", ctypes.c_void_p)]


_Found = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_ScanRun),
                          ctypes.c_void_p)
_lib.vm_listing_scanner_new.restype = ctypes.c_void_p
_lib.vm_listing_scanner_new.argtypes = [ctypes.POINTER(_ScanOptions), ctypes.c_int]
_lib.vm_listing_scanner_feed.restype = ctypes.c_int
_lib.vm_listing_scanner_feed.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                         _Found, ctypes.c_void_p]
_lib.vm_listing_scanner_finish.restype = ctypes.c_int
_lib.vm_listing_scanner_finish.argtypes = [ctypes.c_void_p, _Found, ctypes.c_void_p]
class _InstructionDecoder(ctypes.Structure):
    _fields_ = [("decode", ctypes.c_void_p), ("decoder", ctypes.c_void_p),
                ("instruction_size", ctypes.c_size_t), ("operands_size", ctypes.c_size_t),
                ("length_offset", ctypes.c_size_t)]


# The default x86 check in C, the library's, over the Zydis that _x86 loaded:
# no call into Python a record, and no lock between the scan's threads.
_C_DECODER: Optional[_InstructionDecoder] = None
_C_CHECK = None
if _x86.CHECK is not None and hasattr(_lib, "vm_listing_whole_instructions"):
    _C_DECODER = _InstructionDecoder(
        _x86.CHECK.decode_address, ctypes.addressof(_x86.CHECK.decoder_buffer),
        _x86.INSTRUCTION_SIZE, _x86.OPERANDS_SIZE, _x86.LENGTH_OFFSET)
    _C_CHECK = ctypes.cast(_lib.vm_listing_whole_instructions, _NativeCheck)
_Reader = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_void_p, ctypes.c_ulonglong, ctypes.c_void_p,
                           ctypes.c_size_t)
_lib.vm_listing_scan_source.restype = ctypes.c_int
_lib.vm_listing_scan_source.argtypes = [_Reader, ctypes.c_void_p, ctypes.c_ulonglong,
                                        ctypes.POINTER(_ScanOptions), ctypes.c_uint, _Found,
                                        ctypes.c_void_p]
_lib.vm_listing_scanner_undecided.restype = ctypes.c_ulonglong
_lib.vm_listing_scanner_undecided.argtypes = [ctypes.c_void_p]
_lib.vm_listing_scanner_free.restype = None
_lib.vm_listing_scanner_free.argtypes = [ctypes.c_void_p]
_SCAN_NO_MEMORY = 3  # VM_LISTING_SCAN_NO_MEMORY
_lib.vm_listing_scan_defaults.restype = None
_lib.vm_listing_scan_defaults.argtypes = [ctypes.POINTER(_ScanOptions)]
_lib.vm_listing_version.restype = ctypes.c_char_p
_lib.vm_listing_version.argtypes = []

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


def _as_bytes(data: Buffer, what: str) -> bytes:
    """The bytes of a bytes-like object (a copy unless it is bytes)."""
    if isinstance(data, bytes):
        return data
    _require_buffer(data, what)
    return memoryview(data).tobytes()


def format(image: Buffer) -> str:  # noqa: A001 - the listing's own word
    """The text of one 32-byte record, its line end included, as the listing
    prints it; "" for an operation without text."""
    data = _as_bytes(image, "a record")
    if len(data) != RECORD_SIZE:
        raise ValueError(f"a record is {RECORD_SIZE} bytes, not {len(data)}")
    out = ctypes.create_string_buffer(MAX_LENGTH + 1)
    n = _lib.vm_listing_format(data, out, len(out))
    return out.raw[:n].decode("ascii")


def listing(data: Buffer, *, offsets: bool = False, offset: int = 0) -> str:
    """The text of records lying back to back, the same as vm_disasm (with
    -o when ``offsets``, counting from ``offset`` for the first record, so
    that a slice of a file keeps its offsets), listed by the library into
    the result itself: no copy of ``data`` and no buffer beside the text,
    whatever its size."""
    if not isinstance(offset, int) or isinstance(offset, bool) or offset < 0 or offset >= 1 << 64:
        raise ValueError(f"offset must be an int from 0 to 2**64 - 1, not {offset!r}")
    with _Buffer(data, "data") as (address, size):
        count, trailing = divmod(size, RECORD_SIZE)
        if trailing:
            raise ValueError(f"data is not whole {RECORD_SIZE}-byte records: {trailing} trailing "
                             f"byte{'s' if trailing != 1 else ''} after {count} records")
        # The text's length first, a piece at a time into a buffer of this
        # call's own (a call that interrupts this one has its own too), then
        # the text straight into a str of that length.
        piece = ctypes.create_string_buffer(min(_PIECE_BYTES, count * _OFFSET_LINE_SIZE + 1))
        first = offset if offsets else None
        total = _list_into(address, count, first, ctypes.addressof(piece), len(piece), None)
        text = _new_ascii(total)
        if total and _list_into(address, count, first, id(text) + _ASCII_DATA_OFFSET,
                                total + 1, total) != total:
            raise RuntimeError("data changed while it was listed")
        return text


# Text is measured in pieces of at most this size; larger ones gained nothing.
_PIECE_BYTES = 1 << 20
_OFFSET_LINE_SIZE = 115  # VM_LISTING_OFFSET_LINE_SIZE: one record and its offset, always

# A str of ASCII characters keeps them right after its header, which is the
# size of the empty str less its NUL.
_ASCII_DATA_OFFSET = sys.getsizeof("") - 1
_new_unicode = ctypes.pythonapi.PyUnicode_New
_new_unicode.restype = ctypes.py_object
_new_unicode.argtypes = [ctypes.c_ssize_t, ctypes.c_uint32]


def _new_ascii(length: int) -> str:
    """A new str of ``length`` ASCII characters, to be written before anyone sees it."""
    text = _new_unicode(length, 127) if length else ""
    if length >= _HUGE_TEXT and _madvise is not None:
        # A text this large is fresh memory, first touched by the listing: in
        # huge pages it takes one fault each 2 MiB instead of each 4 KiB,
        # which kept the cost a record flat from 200,000 records to 10M
        # (bench/python_bench.py). Only a hint: a kernel that says no is fine.
        start = id(text) + _ASCII_DATA_OFFSET
        first = -(-start // _HUGE_PAGE) * _HUGE_PAGE
        end = (start + length) // _HUGE_PAGE * _HUGE_PAGE
        if end > first:
            _madvise(first, end - first, mmap.MADV_HUGEPAGE)
    return text


_HUGE_PAGE = 2 << 20
_HUGE_TEXT = 8 << 20


def _find_madvise() -> Optional[Callable[[int, int, int], int]]:
    if not hasattr(mmap, "MADV_HUGEPAGE"):
        return None
    try:
        call = ctypes.CDLL(None).madvise
    except (OSError, AttributeError):
        return None
    call.restype = ctypes.c_int
    call.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    return call


_madvise = _find_madvise()


def _list_into(address: int, count: int, first: int | None, out: int, size: int,
               total: int | None) -> int:
    """Lists ``count`` records at ``address``, with offsets from ``first``
    unless it is None. With ``total`` None, only measures the text, reusing
    the ``size`` bytes at ``out``; else writes it there, whole, and returns
    how much was written."""
    done = written = 0
    length = ctypes.c_size_t()
    while done < count:
        at = address + done * RECORD_SIZE
        to = out if total is None else out + written
        room = size if total is None else size - written
        if first is not None:
            n = _lib.vm_listing_format_records_at(at, count - done, first + done * RECORD_SIZE,
                                                  to, room, ctypes.byref(length))
        else:
            n = _lib.vm_listing_format_records(at, count - done, to, room, ctypes.byref(length))
        if n == 0:
            break  # the text is longer than it was measured: the data changed
        done += n
        written += length.value
    return written if done == count else -1


class _Py_buffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int),
                ("ndim", ctypes.c_int), ("format", ctypes.c_char_p),
                ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.restype = ctypes.c_int
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_Py_buffer), ctypes.c_int]
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.restype = None
_release_buffer.argtypes = [ctypes.POINTER(_Py_buffer)]


class _Buffer:
    """The bytes of a bytes-like object in place, held while in use (a
    bytearray cannot be resized meanwhile); a copy only of one that is not
    contiguous."""

    def __init__(self, data: Buffer, what: str) -> None:
        _require_buffer(data, what)
        self._data = data
        self._view = _Py_buffer()
        self._held = False

    def __enter__(self) -> tuple[int, int]:
        try:
            _get_buffer(self._data, ctypes.byref(self._view), 0)  # contiguous bytes
        except BufferError:
            self._data = memoryview(self._data).tobytes()
            _get_buffer(self._data, ctypes.byref(self._view), 0)
        self._held = True
        return self._view.buf or 0, self._view.len

    def __exit__(self, *exc: object) -> None:
        if self._held:
            self._held = False
            _release_buffer(ctypes.byref(self._view))


def _require_buffer(data: object, what: str) -> None:
    """TypeError, in the words of every call, for what is not bytes-like."""
    try:
        memoryview(data).release()
    except TypeError:
        raise TypeError(f"{what} must be a bytes-like object, not {type(data).__name__}") from None


_FIELDS = struct.Struct("<16sBBBIBII")
# Where each field lies in a record (the library's vm_instruction; the build
# holds these to its offsets).
_KIND_AT = 16
_OPCODE_AT = 17
_REG1_AT = 18
_VALUE1_AT = 19
_REG2_AT = 23
_VALUE2_AT = 24
_EXTRA_AT = 28


class Record(tuple):
    """One record of a buffer: its offset, its text as the listing prints it,
    and its fields. A tuple made in C, fields included (the offset, the text,
    the bytes of the records listed with it and where in them it is, then
    kind, opcode, reg1, value1, reg2, value2, extra), so that iterating many
    records and reading their fields costs little."""

    __slots__ = ()

    offset = property(itemgetter(0))
    """The record's byte offset."""
    text = property(itemgetter(1))
    """The listing's text, line end included; "" for an operation without text."""
    kind = property(itemgetter(4))
    opcode = property(itemgetter(5))
    reg1 = property(itemgetter(6))
    value1 = property(itemgetter(7))
    reg2 = property(itemgetter(8))
    value2 = property(itemgetter(9))
    extra = property(itemgetter(10))

    def __new__(cls, offset: int, image: Union[Buffer, tuple],
                text: Optional[str] = None) -> "Record":
        """A record of its 32 bytes (or of its fields, in the record's order,
        x86_code first), at ``offset``."""
        data = _FIELDS.pack(*image) if isinstance(image, tuple) else _as_bytes(image, "a record")
        if len(data) != RECORD_SIZE:
            raise ValueError(f"a record is {RECORD_SIZE} bytes, not {len(data)}")
        fields = _FIELDS.unpack(data)[1:]
        return tuple.__new__(cls, (offset, format(data) if text is None else text, data, 0)
                             + fields)

    @property
    def is_native(self) -> bool:
        """Whether the record is native code (kind 4, or operation 13)."""
        return self.kind == 4 or self.opcode == 13

    @property
    def x86_code(self) -> bytes:
        """The code bytes that the listing shows: value1 of them, at most 16
        (none for a count of 0 or less, or for a record that is no native code)."""
        if not self.is_native:
            return b""
        count = self.value1 if self.value1 < 0x80000000 else 0
        return self.image[:min(count, 16)]

    @property
    def image(self) -> bytes:
        """The record's 32 bytes."""
        return self[2][self[3]:self[3] + RECORD_SIZE]

    def __repr__(self) -> str:
        return f"<Record at {self.offset:#x}: {self.text.rstrip() or '(no text)'}>"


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
        _DTYPE = numpy.dtype({  # type: ignore[attr-defined]
            "names": ["x86_code", "kind", "opcode", "reg1", "value1", "reg2", "value2", "extra"],
            "formats": [("u1", 16), "u1", "u1", "u1", "<u4", "u1", "<u4", "<u4"],
            "offsets": [0, _KIND_AT, _OPCODE_AT, _REG1_AT, _VALUE1_AT, _REG2_AT, _VALUE2_AT,
                        _EXTRA_AT],
            "itemsize": RECORD_SIZE})
    return _DTYPE


def records(data: Buffer, offset: int = 0) -> Iterator[Record]:
    """The records lying back to back in ``data`` (bytes, bytearray,
    memoryview, mmap), read in place, without a copy of ``data``; the first
    one's ``offset`` is ``offset``, as in Capstone's ``disasm(code,
    offset)``. Their texts come from the library many records a call. A cut
    record at the end raises ValueError when it is reached; what is not
    bytes-like raises TypeError at once."""
    _require_buffer(data, "data")
    if not isinstance(offset, int) or isinstance(offset, bool) or offset < 0:
        raise ValueError(f"offset must be an int of 0 or more, not {offset!r}")
    view = memoryview(data)
    if not view.contiguous:  # a strided view: its bytes in order, as listing() takes them
        view = memoryview(view.tobytes())
    return _records(view.cast("B"), offset)


# Records are listed this many at a time.
_CHUNK = 4096
_make_record = partial(tuple.__new__, Record)
_lib.vm_listing_format_record_lines.restype = ctypes.c_size_t
_lib.vm_listing_format_record_lines.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                                ctypes.c_size_t, ctypes.c_void_p,
                                                ctypes.POINTER(ctypes.c_size_t)]


def _texts(chunk: bytes, count: int) -> List[str]:
    """Each record's text, "" for one without, from one listing of them all,
    which says where each line is (a length of 0: no line)."""
    out = ctypes.create_string_buffer(count * MAX_LENGTH + 1)  # always room for all
    lengths = ctypes.create_string_buffer(count)
    length = ctypes.c_size_t()
    _lib.vm_listing_format_record_lines(chunk, count, out, len(out), lengths,
                                        ctypes.byref(length))
    lines = ctypes.string_at(out, length.value).decode("ascii").splitlines(True)
    if len(lines) == count:
        return lines
    has = lengths.raw
    # The empty texts put in where the records without one are: a step for
    # each of those (few, in code), not for each record.
    texts: List[str] = []
    line = at = 0
    while (silent := has.find(0, at)) >= 0:
        texts += lines[line:line + silent - at]
        texts.append("")
        line += silent - at
        at = silent + 1
    texts += lines[line:]
    return texts


def _words(chunk: bytes, at: int) -> Union[memoryview, "array[int]"]:
    """The little-endian 32-bit field at byte ``at`` of each record of
    ``chunk``, as ints, without a step per record."""
    if at % 4 == 0 and _HOST_LITTLE:
        return memoryview(chunk).cast("I")[at // 4::RECORD_SIZE // 4]
    words = bytearray(len(chunk) // (RECORD_SIZE // 4))
    for k in range(4):
        words[k::4] = chunk[at + k::RECORD_SIZE]
    if _HOST_LITTLE:
        return memoryview(words).cast("I")
    column = array(_WORD_CODE, words)
    column.byteswap()
    return column


_HOST_LITTLE = sys.byteorder == "little"
_WORD_CODE = next(code for code in "IL" if array(code).itemsize == 4)


def _records(view: memoryview, first: int) -> Iterator[Record]:
    count, trailing = divmod(len(view), RECORD_SIZE)
    for start in range(0, count, _CHUNK):
        n = min(_CHUNK, count - start)
        part = view[start * RECORD_SIZE:(start + n) * RECORD_SIZE]
        # The chunk's own bytes: a record kept holds them, not the caller's buffer.
        chunk = part.tobytes()
        at = first + start * RECORD_SIZE
        yield from map(_make_record, zip(range(at, at + n * RECORD_SIZE, RECORD_SIZE),
                                         _texts(chunk, n), repeat(chunk),
                                         range(0, n * RECORD_SIZE, RECORD_SIZE),
                                         chunk[_KIND_AT::RECORD_SIZE],
                                         chunk[_OPCODE_AT::RECORD_SIZE],
                                         chunk[_REG1_AT::RECORD_SIZE], _words(chunk, _VALUE1_AT),
                                         chunk[_REG2_AT::RECORD_SIZE], _words(chunk, _VALUE2_AT),
                                         _words(chunk, _EXTRA_AT)))
    if trailing:
        raise ValueError(f"a cut record at offset {first + count * RECORD_SIZE:#x}: {trailing} "
                         f"byte{'s' if trailing != 1 else ''}, not {RECORD_SIZE}")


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


_lib.vm_listing_format_run.restype = ctypes.c_size_t
_lib.vm_listing_format_run.argtypes = [ctypes.POINTER(_ScanRun), ctypes.c_char_p, ctypes.c_size_t,
                                       ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
_RUN_LINE = 0  # VM_LISTING_RUN_LINE
_RUN_JSON = 1  # VM_LISTING_RUN_JSON


def format_run(run: ScanRun, file: Union[bytes, str, None] = None, *, json: bool = False) -> str:
    """``run`` as vm_scan reports it, by the library's own code (no line
    end): its line (``0x0000a0c0  12 records  score 87.5  17% native``),
    or with ``json`` its JSON object, whose "file" is ``file`` when given
    (a str as its UTF-8, bytes as they are, those beyond UTF-8 as \\udcXX)."""
    c_run = _ScanRun(run.offset, run.records, run.native_records, run.score)
    name = os.fsencode(file) if isinstance(file, str) else file
    if name is not None and not json:
        raise ValueError("a file name goes with json=True only")
    form = _RUN_JSON if json else _RUN_LINE
    size = 192 + 6 * len(name or b"")
    out = ctypes.create_string_buffer(size)
    n = _lib.vm_listing_format_run(ctypes.byref(c_run), name, len(name or b""), form, out, size)
    if n >= size:  # not reached: the room is the longest text
        out = ctypes.create_string_buffer(n + 1)
        _lib.vm_listing_format_run(ctypes.byref(c_run), name, len(name or b""), form, out, n + 1)
    return out.raw[:n].decode("utf-8")


_DEFAULT_OPTIONS = _ScanOptions()
_lib.vm_listing_scan_defaults(ctypes.byref(_DEFAULT_OPTIONS))
MIN_RECORDS: int = _DEFAULT_OPTIONS.min_records
"""The shortest run that :func:`scan` reports by default."""
MIN_SCORE: float = _DEFAULT_OPTIONS.min_score
"""The score, in bits, that a run needs by default."""


X86_DECODER: Optional[str] = _x86.DECODER
"""The x86 decoder that :func:`scan` checks native code with by default,
as vm_scan does (Zydis 4's soname), or None when this machine has none."""


def is_whole_x86(code: Buffer) -> bool:
    """Whether ``code`` is whole 32-bit x86 instructions, end to end, by
    Zydis: vm_scan's check of a native-code record's bytes. RuntimeError
    when there is no decoder (:data:`X86_DECODER` is None)."""
    if _x86.CHECK is None:
        raise RuntimeError("vm_listing: no x86 decoder (Zydis 4, libzydis4.0) on this machine")
    return _x86.CHECK(bytes(code))


def _scan_options(min_records: int, min_score: float,
                  native_check: Optional[Callable[[bytes], bool]]
                  ) -> Tuple[_ScanOptions, List[BaseException]]:
    """The library's options for a scan (which hold their check alive), and
    the errors the check raised, to be raised again once the scan is over."""
    if (not isinstance(min_records, int) or isinstance(min_records, bool) or min_records < 1
            or min_records >= 1 << 64):
        raise ValueError(f"min_records must be an int from 1 to 2**64 - 1, not {min_records!r}")
    try:  # an int past any float overflows: refused as any other
        score = float(min_score) if isinstance(min_score, (int, float)) else -1.0
    except OverflowError:
        score = -1.0
    if isinstance(min_score, bool) or not score >= 0:
        raise ValueError(f"min_score must be a number of 0 or more, not {min_score!r}")
    options = _ScanOptions(min_records, score)
    failure: List[BaseException] = []
    if native_check is _x86.CHECK and _C_CHECK is not None:
        options.native_check = _C_CHECK
        options.native_context = ctypes.addressof(_C_DECODER)
    elif native_check is not None:
        def check(code: ctypes.POINTER(ctypes.c_ubyte), length: int, _: object) -> int:
            if failure:
                return 0
            try:
                return int(bool(native_check(ctypes.string_at(code, length))))
            except BaseException as error:  # raised again once the scan is over
                failure.append(error)
                return 0
        options.native_check = _NativeCheck(check)
    return options, failure


def _collector() -> Tuple[List[ScanRun], "ctypes._CFuncPtr"]:
    """A list and the callback that appends each run found to it."""
    found: List[ScanRun] = []

    def take(_: object, run: ctypes.POINTER(_ScanRun), __: object) -> int:
        r = run.contents
        found.append(ScanRun(r.offset, r.records, r.native_records, r.score))
        return 0
    return found, _Found(take)


def _raise_for(status: int, failure: List[BaseException]) -> None:
    """What the check raised, or the library's failure, as Python's."""
    if failure:
        raise failure[0]
    if status == _SCAN_NO_MEMORY:
        raise MemoryError("vm_listing: no memory to scan")


def _reader(address: int, size: int,
            taken: Optional[Callable[[int, int], None]] = None) -> "ctypes._CFuncPtr":
    def read(_: object, offset: int, to: int, want: int) -> int:
        n = max(0, min(want, size - offset))
        ctypes.memmove(to, address + offset, n)
        if taken is not None and n:
            taken(offset, n)
        return n
    return _Reader(read)


def scan(data: Buffer, *, min_records: int = MIN_RECORDS, min_score: float = MIN_SCORE,
         native_check: Optional[Callable[[bytes], bool]] = _x86.CHECK,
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
    vm_scan scans a file: the same runs as one thread's. A check in Python
    (the default's glue too) runs one thread at a time, so threads pay most
    with ``native_check=None``.

    >>> code = assemble("mov ecx,0x00401000\\n vm_push edx\\n add esi,edi\\n"
    ...                 "xor eax,0x0000002a\\n mov [ebx+0x00000010],ecx\\n vm_pop edi\\n"
    ...                 "sub edx,esi\\n mov eax,[0x00402000]\\n here x86 codes:0x8b 0xc0\\n"
    ...                 "idiv ebx\\n vm_pushad\\n add ecx,[0x00403000]")
    >>> [run[:3] for run in scan(b"\\xff" * 5 + code + b"\\xff" * 40)]
    [(5, 12, 1)]
    """
    if not isinstance(threads, int) or isinstance(threads, bool) or not 0 <= threads <= 1024:
        raise ValueError(f"threads must be an int from 0 to 1024, not {threads!r}")
    options, failure = _scan_options(min_records, min_score, native_check)
    found, taking = _collector()
    if threads != 1:
        with _Buffer(data, "data") as (address, size):
            status = _lib.vm_listing_scan_source(_reader(address, size), None, size,
                                                 ctypes.byref(options), threads, taking, None)
        _raise_for(status, failure)
        return found
    # One pass, each run taken as it is decided.
    with _Buffer(data, "data") as (address, size):
        scanner = _lib.vm_listing_scanner_new(ctypes.byref(options), 0)
        if not scanner:
            raise MemoryError("vm_listing: no memory to scan")
        try:
            status = _lib.vm_listing_scanner_feed(scanner, address, size, taking, None)
            if status == 0:
                status = _lib.vm_listing_scanner_finish(scanner, taking, None)
        finally:
            _lib.vm_listing_scanner_free(scanner)
    _raise_for(status, failure)
    return found


class _Digest(Protocol):
    def update(self, data: Buffer, /) -> None: ...


class Scanner:
    """A scan of input that comes in pieces (a file read a block at a time,
    a pipe): :meth:`feed` each piece in order, then :meth:`finish`; each
    gives the runs decided by then, in order. The runs are those
    :func:`scan` finds in the pieces joined, with the same options; the
    scanner holds no input of its own, whatever the run's length.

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
                 native_check: Optional[Callable[[bytes], bool]] = _x86.CHECK) -> None:
        self._options, self._failure = _scan_options(min_records, min_score, native_check)
        self._found, self._taking = _collector()
        self._scanner = _lib.vm_listing_scanner_new(ctypes.byref(self._options), 0)
        if not self._scanner:
            raise MemoryError("vm_listing: no memory to scan")
        self._finished = False

    def _runs(self, status: int) -> List[ScanRun]:
        _raise_for(status, self._failure)
        found, self._found[:] = list(self._found), []
        return found

    def feed(self, data: Buffer) -> List[ScanRun]:
        """Scans the next bytes; the runs decided."""
        if self._finished or not self._scanner:
            raise ValueError("the scanner is finished")
        with _Buffer(data, "data") as (address, size):
            status = _lib.vm_listing_scanner_feed(self._scanner, address, size, self._taking,
                                                  None)
        return self._runs(status)

    def finish(self) -> List[ScanRun]:
        """Ends the input; the runs left."""
        if self._finished or not self._scanner:
            raise ValueError("the scanner is finished")
        self._finished = True
        return self._runs(_lib.vm_listing_scanner_finish(self._scanner, self._taking, None))

    @property
    def undecided(self) -> int:
        """The offset before which no run still to come starts."""
        return _lib.vm_listing_scanner_undecided(self._scanner) if self._scanner else 0

    def close(self) -> None:
        """Frees the scanner (finished or not)."""
        if getattr(self, "_scanner", None):
            _lib.vm_listing_scanner_free(self._scanner)
            self._scanner = None

    def __enter__(self) -> "Scanner":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


SCAN_PIECE_ALIGN = 8388608
"""Where a piece of :func:`scan_piece` may start: a multiple of this (8 MiB)."""
_SCAN_READ_FAILED = 2  # VM_LISTING_SCAN_READ_FAILED
_SCAN_BAD_PIECE = 5  # VM_LISTING_SCAN_BAD_PIECE
_lib.vm_listing_scan_piece.restype = ctypes.c_int
_lib.vm_listing_scan_piece.argtypes = [_Reader, ctypes.c_void_p, ctypes.c_ulonglong,
                                       ctypes.c_ulonglong, ctypes.c_ulonglong,
                                       ctypes.POINTER(_ScanOptions),
                                       ctypes.POINTER(ctypes.c_void_p),
                                       ctypes.POINTER(ctypes.c_size_t)]
_lib.vm_listing_scan_join.restype = ctypes.c_int
_lib.vm_listing_scan_join.argtypes = [_Reader, ctypes.c_void_p, ctypes.c_ulonglong,
                                      ctypes.POINTER(_ScanOptions),
                                      ctypes.POINTER(ctypes.c_void_p),
                                      ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t, _Found,
                                      ctypes.c_void_p]
_free = ctypes.CDLL(None).free
_free.restype = None
_free.argtypes = [ctypes.c_void_p]


def scan_piece(data: Buffer, begin: int, end: int, *, min_records: int = MIN_RECORDS,
               min_score: float = MIN_SCORE,
               native_check: Optional[Callable[[bytes], bool]] = _x86.CHECK,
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
    options, failure = _scan_options(min_records, min_score, native_check)
    for name, value in (("begin", begin), ("end", end)):
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise ValueError(f"{name} must be an int of 0 or more, not {value!r}")
    with _Buffer(data, "data") as (address, size):
        if begin % SCAN_PIECE_ALIGN or not begin < end <= size or (
                end % SCAN_PIECE_ALIGN and end != size):
            raise ValueError(f"{begin}..{end} is no piece of {size} bytes: it starts at a "
                             f"multiple of {SCAN_PIECE_ALIGN} and ends at one or at the end")
        made = ctypes.c_void_p()
        made_size = ctypes.c_size_t()
        hashed = [begin]  # the bytes before this have gone to the digest
        view = memoryview(data).cast("B") if digest is not None else None

        def take_in(offset: int, n: int) -> None:
            # The bytes read, hashed where they go on from what was; a read
            # that leaves a gap is made good after the scan.
            if offset <= hashed[0] < offset + n and hashed[0] < end:
                upto = min(offset + n, end)
                digest.update(view[hashed[0]:upto])
                hashed[0] = upto
        status = _lib.vm_listing_scan_piece(
            _reader(address, size, take_in if digest is not None else None), None, size, begin,
            end, ctypes.byref(options), ctypes.byref(made), ctypes.byref(made_size))
        if view is not None:
            for at in range(hashed[0], end, 1 << 22):
                digest.update(view[at:min(at + (1 << 22), end)])
            view.release()
    try:
        _raise_for(status, failure)
        if status not in (0, _SCAN_READ_FAILED):
            raise RuntimeError(f"vm_listing: scan_piece failed ({status})")
        return ctypes.string_at(made, made_size.value)
    finally:
        _free(made)


def scan_join(data: Buffer, summaries: Sequence[bytes], *, min_records: int = MIN_RECORDS,
              min_score: float = MIN_SCORE,
              native_check: Optional[Callable[[bytes], bool]] = _x86.CHECK) -> List[ScanRun]:
    """The runs of a scan cut into pieces: the :func:`scan_piece` summaries
    of pieces that cover ``data`` from start to end, in order, with the
    options they were made with. The runs are those :func:`scan` finds;
    ``data`` is read only where a piece left a part to the join. ValueError
    for summaries that do not cover ``data``, are out of order, damaged,
    were made with other options or by another build, or hold what no scan
    of the piece leaves (runs past its end, say), before any run is found."""
    options, failure = _scan_options(min_records, min_score, native_check)
    pieces = [bytes(s) for s in summaries]
    at = (ctypes.c_void_p * max(1, len(pieces)))(
        *[ctypes.cast(ctypes.c_char_p(p), ctypes.c_void_p) for p in pieces])
    sizes = (ctypes.c_size_t * max(1, len(pieces)))(*[len(p) for p in pieces])
    found, taking = _collector()
    with _Buffer(data, "data") as (address, size):
        status = _lib.vm_listing_scan_join(_reader(address, size), None, size,
                                           ctypes.byref(options), at, sizes, len(pieces),
                                           taking, None)
    _raise_for(status, failure)
    if status == _SCAN_BAD_PIECE:
        raise ValueError("the summaries are not the pieces of this data, in order, made with "
                         "these options by this library")
    if status == _SCAN_READ_FAILED:
        raise OSError("vm_listing: a piece could not be read whole")
    return found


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
    capacity = data.count(b"\n") + 1
    images = bytearray(capacity * RECORD_SIZE)
    out = (ctypes.c_char * len(images)).from_buffer(images)
    consumed, lines, column = ctypes.c_size_t(), ctypes.c_size_t(), ctypes.c_size_t()
    message = ctypes.create_string_buffer(128)
    records = _lib.vm_listing_assemble_text(
        data, len(data), 1, out, capacity, ctypes.byref(consumed), ctypes.byref(lines),
        ctypes.byref(column), message, len(message))
    del out
    if column.value:
        line = data.split(b"\n")[lines.value - 1]
        at = len(line[:column.value - 1].decode("utf-8", "replace")) + 1  # in characters
        raise AssemblyError(lines.value, at, message.value.decode("ascii"),
                            line.decode("utf-8", "replace"))
    return bytes(images[:records * RECORD_SIZE])
