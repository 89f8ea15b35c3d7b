"""What a worker does, on this machine or a cluster's: scan files and
pieces of files, each byte read once (its SHA-256 taken in the same pass as
the scan), into typed results. Touches no database."""

from __future__ import annotations

import errno
import functools
import hashlib
import mmap
import os
import stat
from typing import Callable, List, Optional, Tuple

from .names import why
from .result import (CHANGED_WHY, FileResult, FilesWork, Options, PieceResult, PieceWork,
                     Result, Run, Status, Work)

# A file is read and scanned this much at a time: the block read is hashed
# and scanned while it is in the processor's cache.
BLOCK = 1 << 20
# A file whose size says 0 (/proc's, /sys's) is read to its end, up to this.
UNSIZED_LIMIT = 1 << 30


def _open(path: bytes) -> int:
    """`path` opened to read without waiting: a FIFO or a device put there
    since it was looked at does not hold the open (nor a read of /proc's
    files that wait for news) for ever."""
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)


def _scan_options(options: Options) -> dict:
    return {"min_records": options.min_records, "min_score": options.min_score,
            **({} if options.check else {"native_check": None})}


def _runs(found) -> Tuple[Run, ...]:
    return tuple((r.offset, r.records, r.native_records, r.score) for r in found)


class _Reader:
    """A worker's buffer, kept from file to file."""

    def __init__(self) -> None:
        self.buffer = bytearray(BLOCK + 1)
        self.view = memoryview(self.buffer)

    def read(self, fd: int, want: int) -> memoryview:
        """Up to `want` bytes (at most BLOCK + 1) from where `fd` is; fewer
        only at its end."""
        held = 0
        while held < want:
            try:
                n = os.readv(fd, [self.view[held:want]])
            except BlockingIOError:  # it would wait: a device or /proc's news
                raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN)) from None
            if n == 0:
                break
            held += n
        return self.view[:held]


_READER: Optional[_Reader] = None

# Told of the bytes a worker reads as it reads them, for the progress line
# (an engine sets it in its workers; none by default).
_told: Optional[Callable[[int], None]] = None


def tell_progress(told: Optional[Callable[[int], None]]) -> None:
    """Has `told(n)` called for each n bytes read from here on."""
    global _told
    _told = told


# A large file's digest is the SHA-256 of the SHA-256s of its 8 MiB leaves
# in order (the library's piece alignment): the same whatever the pieces it
# was scanned in, so that copies scanned on other machines still match.
LEAF = 1 << 23


class _Leaves:
    """A digest of a piece (starting at a leaf's start): its leaves'
    SHA-256s, one after another."""

    def __init__(self) -> None:
        self.done: List[bytes] = []
        self.leaf = hashlib.sha256()
        self.held = 0

    def update(self, data) -> None:
        view = memoryview(data).cast("B")
        while view:
            take = min(len(view), LEAF - self.held)
            self.leaf.update(view[:take])
            self.held += take
            view = view[take:]
            if self.held == LEAF:
                self.done.append(self.leaf.digest())
                self.leaf, self.held = hashlib.sha256(), 0

    def digest(self) -> bytes:
        return b"".join(self.done) + (self.leaf.digest() if self.held else b"")


class _Told:
    """A digest that tells of the bytes it takes."""

    def __init__(self, digest, told: Callable[[int], None]) -> None:
        self.digest, self.told = digest, told

    def update(self, data) -> None:
        self.digest.update(data)
        self.told(len(data))


def _reader() -> _Reader:
    global _READER
    if _READER is None:
        _READER = _Reader()
    return _READER


def scan_file(path: bytes, options: Options) -> FileResult:
    """One file scanned whole: its runs as vm_scan finds them, its size,
    time and SHA-256 (from the scan's own reads), or why it could not be."""
    import vm_listing
    size = mtime_ns = None
    try:
        before = os.stat(path)
        size, mtime_ns = before.st_size, before.st_mtime_ns
        if not stat.S_ISREG(before.st_mode):
            return FileResult(path, Status.SKIPPED, "not a regular file", size, mtime_ns)
        fd = _open(path)
        try:
            before = os.fstat(fd)  # what was opened, which may not be what was looked at
            size, mtime_ns = before.st_size, before.st_mtime_ns
            if not stat.S_ISREG(before.st_mode):
                return FileResult(path, Status.SKIPPED, "not a regular file", size, mtime_ns)
            read = _reader()
            digest = hashlib.sha256()
            sized = size != 0
            first = read.read(fd, min(size, BLOCK) + 1 if sized else BLOCK)
            if sized and len(first) <= size and len(first) < BLOCK:
                # The whole file in one read (a byte more asked: none came).
                if len(first) != size:
                    return FileResult(path, Status.CHANGED, CHANGED_WHY, size, mtime_ns)
                digest.update(first)
                if _told is not None:
                    _told(size)
                found = _runs(vm_listing.scan(first, **_scan_options(options))) if size else ()
            else:
                found, held = _stream(fd, first, digest, options, size if sized else None)
                if sized and held != size:
                    return FileResult(path, Status.CHANGED, CHANGED_WHY, size, mtime_ns)
                if not sized:
                    size = held  # what was read; such a file is scanned again each time
        finally:
            os.close(fd)
        after = os.stat(path)
        if (after.st_size, after.st_mtime_ns) != (before.st_size, before.st_mtime_ns):
            return FileResult(path, Status.CHANGED, CHANGED_WHY, size, mtime_ns)
        return FileResult(path, Status.SCANNED, None, size, mtime_ns, digest.hexdigest(), found)
    except (OSError, ValueError) as error:
        return FileResult(path, Status.ERROR, why(error), size, mtime_ns)


def _stream(fd: int, first: memoryview, digest, options: Options,
            size: Optional[int]) -> Tuple[Tuple[Run, ...], int]:
    """A file read a block at a time, each block hashed and scanned as it
    comes; the runs and the bytes read (a byte past `size` means it grew)."""
    import vm_listing
    found: List = []
    held = 0
    limit = size if size is not None else UNSIZED_LIMIT
    with vm_listing.Scanner(**_scan_options(options)) as scanner:
        block = first
        while block:
            if held + len(block) > limit:
                if size is None:
                    raise ValueError(f"no end within {UNSIZED_LIMIT >> 30} GiB, its size saying 0")
                return (), held + len(block)  # it grew
            digest.update(block)
            if _told is not None:
                _told(len(block))
            found += scanner.feed(block)
            held += len(block)
            block = _reader().read(fd, BLOCK)
        found += scanner.finish()
    return _runs(found), held


def scan_piece(work: PieceWork, options: Options) -> PieceResult:
    """Bytes [begin, end) of a large file, scanned alone into the library's
    summary of them, with their leaves' SHA-256s taken as the scan reads
    them; or why it could not be. The file must still be what the client saw."""
    import vm_listing
    path, begin, end = work.path, work.begin, work.end
    try:
        fd = _open(path)
        try:
            st = os.fstat(fd)
            if (st.st_size, st.st_mtime_ns) != (work.file_size, work.mtime_ns):
                return PieceResult(path, begin, end, Status.CHANGED, CHANGED_WHY)
            digest = _Leaves()
            # Mapped: a piece is as large as a worker's memory may not be.
            with mmap.mmap(fd, 0, access=mmap.ACCESS_READ) as data:
                summary = vm_listing.scan_piece(
                    data, begin, end, digest=digest if _told is None else _Told(digest, _told),
                    **_scan_options(options))
            st = os.fstat(fd)
            if (st.st_size, st.st_mtime_ns) != (work.file_size, work.mtime_ns):
                return PieceResult(path, begin, end, Status.CHANGED, CHANGED_WHY)
        finally:
            os.close(fd)
        return PieceResult(path, begin, end, Status.SCANNED, None, summary, digest.digest())
    except (OSError, ValueError) as error:
        return PieceResult(path, begin, end, Status.ERROR, why(error))


def join_pieces(path: bytes, pieces: List[PieceResult], size: int, mtime_ns: int,
                options: Options) -> FileResult:
    """A large file's result from its pieces' summaries, as scan_file gives
    a small one's: the pieces' runs joined (the file read again only where a
    piece left a part to the join), the hash the SHA-256 of its leaves'
    digests in order."""
    import vm_listing
    pieces = sorted(pieces, key=lambda piece: piece.begin)
    failed = next((piece for piece in pieces if piece.status is not Status.SCANNED), None)
    if failed is not None:
        return FileResult(path, failed.status, failed.error, size, mtime_ns, split=True)
    try:
        fd = _open(path)
        try:
            st = os.fstat(fd)
            if (st.st_size, st.st_mtime_ns) != (size, mtime_ns):
                return FileResult(path, Status.CHANGED, CHANGED_WHY, size, mtime_ns, split=True)
            with mmap.mmap(fd, 0, access=mmap.ACCESS_READ) as data:
                found = vm_listing.scan_join(data, [piece.summary for piece in pieces],
                                             **_scan_options(options))
        finally:
            os.close(fd)
    except (OSError, ValueError) as error:
        return FileResult(path, Status.ERROR, why(error), size, mtime_ns, split=True)
    tree = hashlib.sha256(b"".join(piece.sha256 or b"" for piece in pieces))
    return FileResult(path, Status.SCANNED, None, size, mtime_ns,
                      f"pieces-{LEAF}:{tree.hexdigest()}", _runs(found), True)


def scan_work(work: Work, options: Options) -> List[Result]:
    """One task: a few files whole, or a piece of a large one."""
    if isinstance(work, FilesWork):
        return [scan_file(path, options) for path in work.paths]
    return [scan_piece(work, options)]


@functools.lru_cache(maxsize=None)
def build() -> str:
    """This module's build: the version and a digest of the code that makes
    and reads the workers' results. A client reads only its own build's."""
    from .._version import VERSION
    digest = hashlib.sha256()
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        for name in ("work.py", "result.py", os.path.join("..", "__init__.py")):
            with open(os.path.join(here, name), "rb") as f:
                digest.update(f.read())
    except OSError:
        return f"vm_listing {VERSION}"
    return f"vm_listing {VERSION} (code {digest.hexdigest()[:12]})"
