"""What scanning a file or a piece of one gives: the typed results that go
from the workers to the client, compact enough to send by the hundred
thousand."""

from __future__ import annotations

import enum
from typing import NamedTuple, Optional, Tuple, Union


class Status(str, enum.Enum):
    """How a file's scan went, as the database's files.status says it."""

    SCANNED = "scanned"
    CHANGED = "changed"  # while scanned: its runs are not recorded
    ERROR = "error"  # it could not be read; `error` says why
    SKIPPED = "skipped"  # not a regular file


CHANGED_WHY = "changed while scanned"

# A run as the database holds it: offset, records, native records, score.
Run = Tuple[int, int, int, float]


class FileResult(NamedTuple):
    """A file scanned whole (or joined from its pieces)."""

    path: bytes
    status: Status
    error: Optional[str] = None
    size: Optional[int] = None
    mtime_ns: Optional[int] = None
    sha256: Optional[str] = None  # hex; 'pieces-8388608:HEX' for a file in pieces
    runs: Tuple[Run, ...] = ()
    split: bool = False  # scanned in pieces, whose bytes were counted as they came

    def failed(self) -> bool:
        return self.status in (Status.ERROR, Status.CHANGED)


class PieceResult(NamedTuple):
    """Bytes [begin, end) of a large file, scanned alone: the library's
    summary of them and the SHA-256s of their leaves, for the join."""

    path: bytes
    begin: int
    end: int
    status: Status
    error: Optional[str] = None
    summary: Optional[bytes] = None
    sha256: Optional[bytes] = None


Result = Union[FileResult, PieceResult]


class Options(NamedTuple):
    """What every file of one scan is scanned with."""

    min_records: int
    min_score: float
    check: bool  # native code checked as vm_scan checks it


class FilesWork(NamedTuple):
    """A task: a few files, each scanned whole."""

    paths: Tuple[bytes, ...]
    size: int  # their bytes, as the walk saw them


class PieceWork(NamedTuple):
    """A task: a piece of a large file, which must still be what the walk saw."""

    path: bytes
    begin: int
    end: int
    file_size: int
    mtime_ns: int

    @property
    def size(self) -> int:
        return self.end - self.begin


Work = Union[FilesWork, PieceWork]
