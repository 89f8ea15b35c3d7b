"""The database: its schema, and the client that alone writes it, a
transaction a batch of files (each file with its runs, whole), so that a
killed scan leaves it whole and the next one goes on where it stopped."""

from __future__ import annotations

import errno
import os
import sqlite3
import time
import urllib.parse
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

from .names import Failure, normal, shown, under
from .result import FileResult, Options


SCHEMA_VERSION = 2  # 2: paths in one spelling (_normal); a database of 1 is brought to it
SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
-- One row a file seen: where it is, what it was when scanned, and how the
-- scan went (status 'scanned', 'changed' while scanned, 'error' with its
-- text, 'skipped' for what is not a regular file).
CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL,            -- the name, bytes beyond UTF-8 as \\xNN
    path_bytes BLOB NOT NULL UNIQUE, -- the key: the path in one spelling (no "." or empty parts)
    size INTEGER,
    mtime_ns INTEGER,
    sha256 TEXT,                   -- hex; 'pieces-8388608:HEX' for a file scanned in pieces
    status TEXT NOT NULL,
    error TEXT,
    min_records INTEGER NOT NULL,
    min_score REAL NOT NULL,
    x86_check INTEGER NOT NULL,    -- 1: native code checked as vm_scan does
    scanned_at TEXT NOT NULL
);
-- One row a run of records found, as vm_scan reports it.
CREATE TABLE IF NOT EXISTS runs (
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    offset INTEGER NOT NULL,
    records INTEGER NOT NULL,
    native_records INTEGER NOT NULL,
    score REAL NOT NULL,
    PRIMARY KEY (file_id, offset)
);
CREATE INDEX IF NOT EXISTS runs_by_score ON runs(score DESC);
"""


# What the walk compares a file with: size, mtime_ns, and 1 when it was
# scanned whole with this scan's options.
Known = Tuple[int, int, int]


class Database:
    """The database, written by the client alone, a transaction a batch of files
    (each file with its runs, whole)."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.db = sqlite3.connect(path, isolation_level=None)
        found = check_schema(self.db, path, ("1", str(SCHEMA_VERSION)))  # before anything is written
        self.db.execute("PRAGMA foreign_keys = ON")
        self.db.execute("PRAGMA journal_mode = WAL")
        # A crash keeps the database whole and may lose the last files
        # recorded, which the next scan takes again: no sync a file.
        self.db.execute("PRAGMA synchronous = NORMAL")
        # A new database's tables and version at once: a scan killed here
        # leaves no tables without a version.
        version = "" if found else \
            f"INSERT OR IGNORE INTO meta VALUES ('schema', '{SCHEMA_VERSION}');"
        self.db.executescript(f"BEGIN IMMEDIATE;{SCHEMA}{version}COMMIT;")
        if found == "1":
            self._respell()

    def _respell(self) -> None:
        """Brings a database of schema 1, whose paths are as they were given
        (./c1/x and c1/x two files), to one spelling a file: of the rows of
        one file, the one scanned last is kept."""
        with self.db:
            self.db.execute("BEGIN IMMEDIATE")
            kept: Dict[bytes, int] = {}
            gone = []
            rows = self.db.execute(
                "SELECT id, path_bytes FROM files ORDER BY scanned_at DESC, id DESC").fetchall()
            for file_id, path in rows:
                key = normal(path)
                if key in kept:
                    gone.append((file_id,))
                elif key != path:
                    kept[key] = file_id
                else:
                    kept[key] = 0  # spelt so already
            self.db.executemany("DELETE FROM files WHERE id = ?", gone)
            self.db.executemany("UPDATE files SET path = ?, path_bytes = ? WHERE id = ?",
                                [(shown(key), key, file_id) for key, file_id in kept.items()
                                 if file_id])
            self.db.execute("UPDATE meta SET value = ? WHERE key = 'schema'",
                            (str(SCHEMA_VERSION),))

    def known(self, options: Options) -> Dict[bytes, Known]:
        """Each file the database holds: its size and time, and whether it
        was scanned whole with these options (else it is scanned again)."""
        found: Dict[bytes, Known] = {}
        self._ids: Dict[bytes, int] = {}
        for row in self.db.execute(
                "SELECT path_bytes, size, mtime_ns, status = 'scanned' AND min_records = ?"
                " AND min_score = ? AND x86_check = ?, id FROM files",
                (options.min_records, options.min_score, int(options.check))):
            found[row[0]] = row[1:4]
            self._ids[row[0]] = row[4]
        self._next_id = max(self._ids.values(), default=0) + 1
        return found

    def record(self, results: Iterable[FileResult], options: Options) -> None:
        """Records the files scanned, each with its runs, in one transaction:
        all of them or none. A file's row keeps its id (the database's own
        for a file it holds, the next free one for a new file), so that the
        rows go in one statement each."""
        if not hasattr(self, "_ids"):
            self.known(options)
        at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        rows: List[tuple] = []
        again: List[tuple] = []  # the ids of files held before, whose old runs go
        runs: List[tuple] = []
        for result in results:
            file_id = self._ids.get(result.path)
            if file_id is None:
                file_id = self._ids[result.path] = self._next_id
                self._next_id += 1
            else:
                again.append((file_id,))
            rows.append((file_id, shown(result.path), result.path, result.size, result.mtime_ns,
                         result.sha256, result.status.value, result.error, options.min_records,
                         options.min_score, int(options.check), at))
            runs += [(file_id,) + tuple(run) for run in result.runs]
        with self.db:
            self.db.execute("BEGIN IMMEDIATE")
            self.db.executemany("DELETE FROM runs WHERE file_id = ?", again)
            self.db.executemany(
                "INSERT INTO files (id, path, path_bytes, size, mtime_ns, sha256, status, error,"
                " min_records, min_score, x86_check, scanned_at)"
                " VALUES (?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT (id) DO UPDATE SET"
                " path=excluded.path, size=excluded.size, mtime_ns=excluded.mtime_ns,"
                " sha256=excluded.sha256, status=excluded.status, error=excluded.error,"
                " min_records=excluded.min_records, min_score=excluded.min_score,"
                " x86_check=excluded.x86_check, scanned_at=excluded.scanned_at", rows)
            self.db.executemany("INSERT INTO runs VALUES (?,?,?,?,?)", runs)

    def prune(self, seen: set, roots: Sequence[bytes]) -> int:
        """Forgets the files under `roots` that the walk did not see."""
        gone = [p for (p,) in self.db.execute("SELECT path_bytes FROM files")
                if p not in seen and any(under(p, root) for root in roots)]
        with self.db:
            self.db.execute("BEGIN IMMEDIATE")
            self.db.executemany("DELETE FROM files WHERE path_bytes = ?", [(p,) for p in gone])
        return len(gone)


def check_schema(db: sqlite3.Connection, path: str,
            readable: Sequence[str] = (str(SCHEMA_VERSION),)) -> Optional[str]:
    """The schema version of the database's tables (None: no tables yet);
    another program's database, or a version not `readable`, is refused."""
    try:
        tables = {name for (name,) in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
        version = (db.execute("SELECT value FROM meta WHERE key = 'schema'").fetchone()
                   if "meta" in tables else None)
        # Tables and no version: made by an earlier scan killed as it began.
        begun = "meta" in tables and version is None and not (
            "files" in tables and db.execute("SELECT 1 FROM files LIMIT 1").fetchone())
    except sqlite3.DatabaseError as error:
        raise Failure(f"{path}: {error}") from None
    if not tables or begun:
        return None
    if version is None:
        raise Failure(f"{path}: not a vm_corpus database")
    if version[0] not in readable:
        raise Failure(f"{path}: a database of schema {version[0]}; this vm_corpus reads "
                      f"schema {SCHEMA_VERSION}")
    return version[0]


def open_existing(path: str) -> sqlite3.Connection:
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, "no such database (vm_corpus scan makes it)", path)
    # Quoted, so that a name holding "?" or "#" is the file's own.
    db = sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=ro", uri=True)
    if check_schema(db, path, ("1", str(SCHEMA_VERSION))) is None:
        raise Failure(f"{path}: not a vm_corpus database")
    return db


