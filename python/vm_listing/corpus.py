"""vm_corpus: scan a whole collection of files for VM code, on this machine
or a Dask cluster, into an SQLite database of where the code lives.

The database is the interface (its schema is SCHEMA below, and the README's
SQL examples use it); the client is its one writer, a transaction a file, so
that a killed scan leaves it whole and a new scan goes on where it stopped.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import fcntl
import functools
import hashlib
import json
import logging
import mmap
import os
import re
import shutil
import signal
import sqlite3
import stat
import sys
import tempfile
import time
import urllib.parse
from typing import Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

PROGRAM = "vm_corpus"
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
    sha256 TEXT,                   -- hex; 'pieces-N:HEX' for a file scanned in pieces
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

# A file this large is read through mmap, in place.
_HASH_PIECE = 1 << 22


class Misuse(Exception):
    """The command line is wrong: status 2."""


class Failure(Exception):
    """What was given cannot be used (a database of another schema, a
    cluster that cannot be reached): status 1, with its message."""


def _shown(path: bytes) -> str:
    """A path as the database's `path` shows it."""
    return path.decode("utf-8", "backslashreplace")


_ESCAPES = {ord("\n"): b"\\n", ord("\t"): b"\\t", ord("\r"): b"\\r", ord("\\"): b"\\\\",
            ord("'"): b"\\'"}


def _quoted(name: bytes) -> bytes:
    """A name as vm_scan shows it: as it is, unless it holds control
    characters (a line end, an escape), which would forge lines or drive
    the terminal; then quoted as a shell reads it back: $'a\\nb'."""
    if not any(b < 0x20 or b == 0x7f for b in name):
        return name
    quoted = bytearray(b"$'")
    for b in name:
        if b in _ESCAPES:
            quoted += _ESCAPES[b]
        elif b < 0x20 or b == 0x7f:
            quoted += b"\\x%02x" % b
        else:
            quoted.append(b)
    return bytes(quoted + b"'")


def _named(path: bytes) -> str:
    """A path as messages show it, quoted as vm_scan quotes a name; its
    bytes beyond UTF-8 written as they are (_message)."""
    return _quoted(path).decode("utf-8", "surrogateescape")


def _why(error: Exception) -> str:
    """An error as its message says it: the system's words for an OSError."""
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)


# How a file that changed while scanned is recorded.
_CHANGED = {"status": "changed", "error": "changed while scanned"}


def _open(path: bytes):
    """`path` opened to read without waiting: a FIFO or a device put there
    since it was looked at does not hold the open (nor a read of /proc's
    files that wait for news) for ever."""
    return open(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY), "rb", buffering=0)


# A file whose size says 0 is read to its end, up to this.
_UNSIZED_LIMIT = 1 << 30
# A file larger than this is mapped, not read: only a cluster's workers see
# one (the client scans less than this in all), and a worker that one
# shrinking under its map kills has its task done again.
_READ_LIMIT = 256 << 20


def _contents(f, size: int):
    """The whole of an open file, read (not mapped: a file that shrinks
    under a map kills the process): its `size` bytes, or None when it has
    not that many any more or has more. A file whose size says 0 but that
    has content (/proc's, /sys's) is read to its end."""
    if size > _READ_LIMIT:
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    if size == 0:
        parts, held = [], 0
        while True:
            part = f.read(1 << 20)
            if part is None:  # it would wait (a non-blocking read): nothing to take
                raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN))
            if not part:
                return b"".join(parts)
            held += len(part)
            if held > _UNSIZED_LIMIT:
                raise ValueError(f"no end within {_UNSIZED_LIMIT >> 30} GiB, its size saying 0")
            parts.append(part)
    data = bytearray(size + 1)  # a byte more: a file that grew fills it
    view = memoryview(data)
    held = 0
    while held <= size:
        n = f.readinto(view[held:])
        if not n:
            break
        held += n
    view.release()
    if held != size:
        return None
    del data[size:]
    return data


def scan_one(path: bytes, min_records: int, min_score: float, check: bool = True) -> dict:
    """Scans one file on a worker: its runs as vm_scan finds them, its size,
    time and SHA-256, or why it could not be scanned. Runs anywhere the
    module is installed; touches no database."""
    import vm_listing  # on the worker

    result: dict = {"path": path, "runs": [], "error": None, "status": "scanned"}
    try:
        before = os.stat(path)
        result.update(size=before.st_size, mtime_ns=before.st_mtime_ns)
        if not stat.S_ISREG(before.st_mode):
            result.update(status="skipped", error="not a regular file")
            return result
        with _open(path) as f:
            before = os.fstat(f.fileno())  # what was opened, which may not be what was looked at
            result.update(size=before.st_size, mtime_ns=before.st_mtime_ns)
            if not stat.S_ISREG(before.st_mode):
                result.update(status="skipped", error="not a regular file")
                return result
            data = _contents(f, before.st_size)
        if data is None:
            result.update(_CHANGED)
            return result
        if before.st_size == 0:
            result["size"] = len(data)  # what was read; such a file is scanned again each time
        runs = vm_listing.scan(data, min_records=min_records, min_score=min_score,
                               **({} if check else {"native_check": None})) if data else []
        digest = hashlib.sha256(data)
        del data
        after = os.stat(path)
        if (after.st_size, after.st_mtime_ns) != (before.st_size, before.st_mtime_ns):
            result.update(_CHANGED)
        result["sha256"] = digest.hexdigest()
        result["runs"] = [(r.offset, r.records, r.native_records, r.score) for r in runs]
    except (OSError, ValueError) as error:
        result.update(status="error", error=_why(error))
    return result


def scan_many(paths: List[bytes], min_records: int, min_score: float,
              check: bool = True) -> List[dict]:
    """scan_one for each of a few files: one task for the cluster, whose
    own cost a task would otherwise be most of a small file's."""
    return [scan_one(path, min_records, min_score, check) for path in paths]


def scan_piece(path: bytes, begin: int, end: int, size: int, mtime_ns: int, min_records: int,
               min_score: float, check: bool = True) -> dict:
    """Scans bytes [begin, end) of a large file on a worker, alone, into the
    library's summary of them, with their SHA-256; or why it could not.
    The file must still be what the client saw (size and time)."""
    import vm_listing  # on the worker

    result: dict = {"piece": True, "path": path, "begin": begin, "summary": None,
                    "status": "scanned", "error": None}
    try:
        with _open(path) as f:
            before = os.fstat(f.fileno())
            if (before.st_size, before.st_mtime_ns) != (size, mtime_ns):
                result.update(_CHANGED)
                return result
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                result["summary"] = vm_listing.scan_piece(
                    data, begin, end, min_records=min_records, min_score=min_score,
                    **({} if check else {"native_check": None}))
                view = memoryview(data)
                digest = hashlib.sha256()
                for at in range(begin, end, _HASH_PIECE):
                    digest.update(view[at:min(at + _HASH_PIECE, end)])
                view.release()
                result["sha256"] = digest.digest()
            after = os.fstat(f.fileno())
            if (after.st_size, after.st_mtime_ns) != (size, mtime_ns):
                result.update(_CHANGED, summary=None)
    except (OSError, ValueError) as error:
        result.update(status="error", error=_why(error))
    return result


def scan_work(item: tuple, min_records: int, min_score: float, check: bool = True) -> List[dict]:
    """One task for the cluster: a few files whole ("files", paths), or a
    piece of a large one ("piece", path, begin, end, size, mtime_ns)."""
    if item[0] == "files":
        return scan_many(item[1], min_records, min_score, check)
    return [scan_piece(*item[1:], min_records, min_score, check)]


@functools.lru_cache(maxsize=None)
def _build() -> str:
    """This module's build: the version and a digest of the code that makes
    and reads the workers' results. A client reads only its own build's."""
    from ._version import VERSION
    digest = hashlib.sha256()
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        for name in ("corpus.py", "__init__.py"):
            with open(os.path.join(here, name), "rb") as f:
                digest.update(f.read())
    except OSError:
        return f"vm_listing {VERSION}"
    return f"vm_listing {VERSION} (code {digest.hexdigest()[:12]})"


def scan_task(item: tuple, min_records: int, min_score: float, check: bool = True) -> dict:
    """A cluster's task: scan_work's results, with the build and the worker
    that made them."""
    from distributed import get_worker
    return {"build": _build(), "worker": get_worker().address,
            "results": scan_work(item, min_records, min_score, check)}


def join_pieces(path: bytes, pieces: List[dict], size: int, mtime_ns: int, piece_size: int,
                min_records: int, min_score: float, check: bool = True) -> dict:
    """A large file's result from its pieces' summaries, as scan_one gives a
    small one's: the pieces' runs joined (the file read again only where a
    piece left a part to the join), the hash the SHA-256 of the pieces'
    digests in order."""
    import vm_listing

    result: dict = {"path": path, "runs": [], "error": None, "status": "scanned", "size": size,
                    "mtime_ns": mtime_ns, "split": True}
    pieces = sorted(pieces, key=lambda piece: piece["begin"])
    failed = next((piece for piece in pieces if piece["status"] != "scanned"), None)
    if failed is not None:
        result.update(status=failed["status"], error=failed["error"])
        return result
    try:
        with _open(path) as f:
            st = os.fstat(f.fileno())
            if (st.st_size, st.st_mtime_ns) != (size, mtime_ns):
                result.update(_CHANGED)
                return result
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                runs = vm_listing.scan_join(data, [piece["summary"] for piece in pieces],
                                            min_records=min_records, min_score=min_score,
                                            **({} if check else {"native_check": None}))
    except (OSError, ValueError) as error:
        result.update(status="error", error=_why(error))
        return result
    tree = hashlib.sha256(b"".join(piece["sha256"] for piece in pieces))
    result["sha256"] = f"pieces-{piece_size}:{tree.hexdigest()}"
    result["runs"] = [(r.offset, r.records, r.native_records, r.score) for r in runs]
    return result


def _tasks(todo: List[bytes], sizes: Dict[bytes, int], files: int, size: int) -> List[List[bytes]]:
    """The files in groups of at most `files` files or about `size` bytes."""
    groups: List[List[bytes]] = [[]]
    held = 0
    for path in todo:
        if groups[-1] and (len(groups[-1]) >= files or held + sizes.get(path, 0) > size):
            groups.append([])
            held = 0
        groups[-1].append(path)
        held += sizes.get(path, 0)
    return [g for g in groups if g]


class Database:
    """The database, written by the client alone, a transaction a batch of files
    (each file with its runs, whole)."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.db = sqlite3.connect(path, isolation_level=None)
        found = _schema(self.db, path, ("1", str(SCHEMA_VERSION)))  # before anything is written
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
                key = _normal(path)
                if key in kept:
                    gone.append((file_id,))
                elif key != path:
                    kept[key] = file_id
                else:
                    kept[key] = 0  # spelt so already
            self.db.executemany("DELETE FROM files WHERE id = ?", gone)
            self.db.executemany("UPDATE files SET path = ?, path_bytes = ? WHERE id = ?",
                                [(_shown(key), key, file_id) for key, file_id in kept.items()
                                 if file_id])
            self.db.execute("UPDATE meta SET value = ? WHERE key = 'schema'",
                            (str(SCHEMA_VERSION),))

    def known(self) -> Dict[bytes, Tuple[int, int, str, int, float, int]]:
        return {row[0]: row[1:] for row in self.db.execute(
            "SELECT path_bytes, size, mtime_ns, status, min_records, min_score, x86_check"
            " FROM files")}

    def record(self, results: List[dict], min_records: int, min_score: float,
               check: bool) -> None:
        """Records the files scanned, each with its runs, in one transaction:
        all of them or none."""
        with self.db:
            self.db.execute("BEGIN IMMEDIATE")
            for result in results:
                self._record(result, min_records, min_score, check)

    def _record(self, result: dict, min_records: int, min_score: float, check: bool) -> None:
        path = result["path"]
        row = self.db.execute("SELECT id FROM files WHERE path_bytes = ?", (path,)).fetchone()
        values = (_shown(path), path, result.get("size"), result.get("mtime_ns"),
                  result.get("sha256"), result["status"], result["error"], min_records,
                  min_score, int(check), time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
        if row is None:
            file_id = self.db.execute(
                "INSERT INTO files (path, path_bytes, size, mtime_ns, sha256, status, error,"
                " min_records, min_score, x86_check, scanned_at)"
                " VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                values).lastrowid
        else:
            file_id = row[0]
            self.db.execute(
                "UPDATE files SET path=?, path_bytes=?, size=?, mtime_ns=?, sha256=?,"
                " status=?, error=?, min_records=?, min_score=?, x86_check=?, scanned_at=?"
                " WHERE id=?",
                values + (file_id,))
            self.db.execute("DELETE FROM runs WHERE file_id = ?", (file_id,))
        self.db.executemany("INSERT INTO runs VALUES (?,?,?,?,?)",
                            [(file_id,) + tuple(run) for run in result["runs"]])

    def prune(self, seen: set, roots: Sequence[bytes]) -> int:
        """Forgets the files under `roots` that the walk did not see."""
        gone = [p for (p,) in self.db.execute("SELECT path_bytes FROM files")
                if p not in seen and any(_under(p, root) for root in roots)]
        with self.db:
            self.db.execute("BEGIN IMMEDIATE")
            self.db.executemany("DELETE FROM files WHERE path_bytes = ?", [(p,) for p in gone])
        return len(gone)


def _normal(path: bytes) -> bytes:
    """A path's one spelling, its key in the database: no empty or "." parts
    and no slash at the end, so that ./c1/x and c1//x are c1/x ("..", which
    a link can make lead elsewhere, is kept)."""
    parts = [part for part in path.split(b"/") if part not in (b"", b".")]
    if path.startswith(b"/"):
        return b"/" + b"/".join(parts)
    return b"/".join(parts) or b"."


def _schema(db: sqlite3.Connection, path: str,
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


def _under(path: bytes, root: bytes) -> bool:
    root = root.rstrip(b"/") or b"/"
    if root == b".":  # every relative path that stays below
        return not path.startswith(b"/") and path != b".." and not path.startswith(b"../")
    return path == root or path.startswith(root if root.endswith(b"/") else root + b"/")


def walk(paths: Iterable[bytes], follow_links: bool, notes: List[str]) -> Iterator[bytes]:
    """The files below the paths, in order: a directory's entries sorted,
    symbolic links inside them not followed unless asked. Each directory is
    walked once (by device and inode), so that links or mounts leading back
    make no loop. Links followed are taken after everything else, and a
    file reached through one only if not reached before: a file is taken
    once, under its own name where the walk meets it."""
    folders: set = set()  # (device, inode) of the directories walked
    files: set = set()  # and of the files taken, when links are followed
    links: List[bytes] = []

    def first(st: os.stat_result, seen: set) -> bool:
        key = (st.st_dev, st.st_ino)
        if key in seen:
            return False
        seen.add(key)
        return True

    def tree(top: bytes, linked: bool) -> Iterator[bytes]:
        stack = [top]
        while stack:
            folder = stack.pop()
            try:
                entries = sorted(os.scandir(folder), key=lambda e: e.name)
            except OSError as error:
                notes.append(f"{_named(folder)}: {error.strerror}")
                continue
            subfolders = []
            for entry in entries:
                path = _normal(entry.path)
                try:
                    if entry.is_symlink():
                        if follow_links:
                            links.append(path)
                        else:
                            notes.append(f"{_named(path)}: a symbolic link, not followed")
                    elif entry.is_dir(follow_symlinks=False):
                        if first(entry.stat(follow_symlinks=False), folders):
                            subfolders.append(path)
                        else:
                            notes.append(f"{_named(path)}: a directory walked already")
                    elif not follow_links or first(entry.stat(follow_symlinks=False), files) \
                            or not linked:  # hard links are names of their own
                        yield path
                    else:
                        notes.append(f"{_named(path)}: a file taken already")
                except OSError as error:
                    notes.append(f"{_named(path)}: {error.strerror}")
            stack.extend(reversed(subfolders))

    for top in paths:
        try:
            st = os.stat(top)
        except OSError:
            yield top  # recorded with its error
            continue
        if not stat.S_ISDIR(st.st_mode):
            if follow_links:
                first(st, files)
            yield top
        elif first(st, folders):
            yield from tree(top, False)
        else:
            notes.append(f"{_named(top)}: a directory walked already")
    for link in links:  # grows while the trees of links are walked
        try:
            st = os.stat(link)
        except OSError:
            yield link  # recorded with its error
            continue
        if stat.S_ISDIR(st.st_mode):
            if first(st, folders):
                yield from tree(link, True)
            else:
                notes.append(f"{_named(link)}: a link to a directory walked already")
        elif first(st, files):
            yield link
        else:
            notes.append(f"{_named(link)}: a link to a file taken already")


class Progress:
    """Files and bytes done, rate, runs found and time left, on a terminal."""

    def __init__(self, wanted: bool) -> None:
        self.wanted = wanted
        self.started = time.monotonic()
        self.last = 0.0
        self.shown = False

    def show(self, files: int, total_files: int, done: int, total: int, runs: int) -> None:
        now = time.monotonic()
        if not self.wanted or now - self.started < 1 or now - self.last < 0.25:
            return
        self.last = now
        rate = done / (now - self.started)
        left = f", {int((total - done) / rate)} s left" if rate > 0 and total > done else ""
        sys.stderr.write(f"\r{PROGRAM}: {files}/{total_files} files, {_size(done)} of "
                         f"{_size(total)}, {_size(rate)}/s, {runs} runs{left}\033[K")
        sys.stderr.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            self.shown = False


def _size(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} TiB"


def _message(progress: Optional[Progress], text: str) -> None:
    if progress is not None:
        progress.clear()
    sys.stderr.flush()
    sys.stderr.buffer.write(f"{PROGRAM}: {text}\n".encode("utf-8", "surrogateescape"))
    sys.stderr.buffer.flush()


def _client(scheduler: Optional[str], workers: Optional[int]):
    """A client of the scheduler at `scheduler`, or of a local cluster of
    `workers` processes; and what closes it (and the local cluster)."""
    try:
        from distributed import Client, LocalCluster
    except ImportError as error:
        raise Failure(f"a cluster needs Dask's distributed ({error}): install "
                      "python3-distributed") from None
    # Dask's log lines (a worker lost, a connection closed, with its keys and
    # tracebacks) would bury the client's messages, which say what matters,
    for name in ("distributed", "tornado"):
        for handler in logging.getLogger(name).handlers:  # the handlers Dask sets up
            handler.setLevel(logging.CRITICAL + 1)
    # and what it logs elsewhere (under asyncio's names) goes nowhere either.
    logging.getLogger().addHandler(logging.NullHandler())
    if scheduler:
        try:
            client = Client(scheduler)
        except ValueError as error:  # not an address
            raise Misuse(f"--scheduler '{scheduler}': {error}") from None
        except OSError as error:
            raise Failure(f"{scheduler}: cannot connect: {error}") from None
        return client, client.close
    # Everything the cluster serves (its scheduler, workers and their HTTP
    # servers, Dask's dashboard) listens on the loopback alone, on ports the
    # system gives. Its workers keep their files in a folder of this run's,
    # not in Dask's, which other clusters share and purge, and write nothing
    # on standard error: Dask's lines there (a traceback as a killed
    # worker's pool closes) are not the user's, the client says what matters.
    os.environ["DASK_LOGGING__DISTRIBUTED"] = "critical"  # read as they start
    folder, held = _cluster_folder()
    cluster = None
    try:
        with _interrupts_held():
            cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                                   processes=True, host="127.0.0.1", scheduler_port=0,
                                   dashboard_address="127.0.0.1:0",
                                   scheduler_kwargs={"dashboard": False},
                                   worker_dashboard_address="127.0.0.1:0", local_directory=folder,
                                   preload=[_QUIET_WORKER], silence_logs=logging.CRITICAL + 1)
            client = Client(cluster)
    except BaseException:
        with _interrupts_held():
            if cluster is not None:
                cluster.close()
            _drop_folder(folder, held)
        raise

    def close() -> None:
        with _interrupts_held():
            try:
                client.close()
            finally:
                try:
                    cluster.close()
                finally:
                    _drop_folder(folder, held)
    return client, close


@contextlib.contextmanager
def _interrupts_held():
    """SIGINT held while the local cluster starts or stops, and delivered
    after: a cluster cut half-way leaves processes that print tracebacks."""
    held: List[int] = []
    try:
        previous = signal.signal(signal.SIGINT, lambda number, frame: held.append(number))
    except ValueError:  # not the main thread: nothing to hold
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if held:
            signal.raise_signal(signal.SIGINT)


# Run by each local worker as it starts (text, not a module: Dask runs it).
_QUIET_WORKER = "import os\nos.dup2(os.open(os.devnull, os.O_WRONLY), 2)\n"


def _cluster_folder() -> Tuple[str, int]:
    """A new folder for the local cluster's workers, locked while this run
    holds it; the folders of runs that were killed are removed."""
    top = tempfile.gettempdir()
    try:
        names = [name for name in os.listdir(top) if name.startswith("vm_corpus-")]
    except OSError:
        names = []
    for name in names:
        path = os.path.join(top, name)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            st = os.fstat(fd)
            # Not one just made, whose run has yet to lock it; not one held.
            if st.st_uid == os.getuid() and time.time() - st.st_mtime > 60:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                shutil.rmtree(path, ignore_errors=True)
        except OSError:
            pass
        finally:
            os.close(fd)
    folder = tempfile.mkdtemp(prefix="vm_corpus-")
    held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(held, fcntl.LOCK_EX)
    return folder, held


def _drop_folder(folder: str, held: int) -> None:
    shutil.rmtree(folder, ignore_errors=True)
    os.close(held)


def command_scan(args: argparse.Namespace) -> int:
    paths = [os.fsencode(p) for p in args.paths]
    if args.files_from is not None:
        paths += _files_from(args.files_from)
    paths = [_normal(p) for p in paths]  # one key a file, however it is spelt
    if not paths:
        raise Misuse("no PATH to scan (give paths or --files-from)")
    db = Database(args.db)
    known = db.known()
    notes: List[str] = []
    progress = Progress(not args.no_progress and sys.stderr.isatty())
    todo, seen, unchanged = [], set(), 0
    for path in walk(paths, args.follow_links, notes):
        path = os.path.abspath(path) if args.absolute else path
        if path in seen:  # given twice
            continue
        seen.add(path)
        old = known.get(path)
        if old is not None:
            try:
                st = os.stat(path)
                if tuple(old) == (st.st_size, st.st_mtime_ns, "scanned", args.min_records,
                                  args.min_score, int(args.check)):
                    unchanged += 1
                    continue
            except OSError:
                pass
        todo.append(path)
    for note in notes:
        _message(progress, note)
    sizes = {}
    for path in todo:
        try:
            sizes[path] = os.stat(path).st_size
        except OSError:
            sizes[path] = 0
    total = sum(sizes.values())
    status = 0
    files = done = runs = failed = with_code = 0

    def take(results: List[dict]) -> None:
        nonlocal files, done, runs, failed, with_code, status
        db.record(results, args.min_records, args.min_score, args.check)
        for result in results:
            path = result["path"]
            files += 1
            if not result.get("split"):  # a split file's pieces counted as they came
                done += sizes.get(path, 0)
            runs += len(result["runs"])
            with_code += bool(result["runs"])
            if result["status"] in ("error", "changed"):
                failed += 1
                status = 1
                _message(progress, f"{_named(path)}: {result['error']}")
            elif result["status"] == "skipped":
                _message(progress, f"{_named(path)}: skipped, {result['error']}")
        progress.show(files, len(todo), done, total, runs)

    def piece_done(n: int) -> None:
        nonlocal done
        done += n
        progress.show(files, len(todo), done, total, runs)

    if args.scheduler is None and args.workers is None and len(todo) <= _IN_CLIENT_FILES and \
            total <= _IN_CLIENT_BYTES:
        # Little to do (a re-scan of a few new files): starting a cluster
        # would cost more than the scan. The files are scanned on threads
        # here (the scan and the hash run without the GIL), taken in order,
        # a transaction for a few of them.
        from concurrent.futures import ThreadPoolExecutor
        batch: List[dict] = []
        with ThreadPoolExecutor(max_workers=min(32, os.cpu_count() or 1)) as pool:
            for result in pool.map(lambda path: scan_one(path, args.min_records, args.min_score,
                                                         args.check), todo):
                batch.append(result)
                if len(batch) == 32:
                    take(batch)
                    batch = []
        if batch:
            take(batch)
    else:
        on_cluster = _scan_on_cluster(args, todo, sizes, take, progress, piece_done)
        status = max(status, on_cluster)  # after it: take() sets status too
    progress.clear()
    pruned = db.prune(seen, paths) if args.prune else 0
    summary = (f"{files} files scanned ({_size(done)}), {unchanged} unchanged, "
               f"{runs} runs in {with_code} files, {failed} not scanned whole")
    if args.prune:
        summary += f", {pruned} forgotten"
    print(f"{PROGRAM}: {summary}", file=sys.stderr)
    return status


# Work this small is scanned in the client itself, without a cluster: a
# local cluster's start (seconds for its worker processes) costs more than
# scanning about a thousand files (bench/corpus_vs_xargs.sh).
_IN_CLIENT_FILES = 1024
_IN_CLIENT_BYTES = 256 << 20


def _scan_on_cluster(args: argparse.Namespace, todo: List[bytes], sizes: Dict[bytes, int],
                     take, progress: Progress, progress_pieces) -> int:
    """Scans `todo` on the cluster, each batch of results to `take` as it
    comes; the status: 1 when a task failed for good or the cluster could
    not go on (its scheduler gone, no worker, a worker that cannot scan
    here), 130 when interrupted."""
    whole = True
    recorded = 0
    where = args.scheduler or "the local cluster"
    client, close = _client(args.scheduler, args.workers)
    try:
        from distributed import as_completed
        # The tasks go by name, as the installed program's do (not this
        # file's copy when it runs as __main__): a worker scans with its own
        # module, which must be this build.
        from vm_listing import corpus as here
        build = here._build()
        # Files go to the cluster in batches, a graph each (a graph costs the
        # client milliseconds, a file on its own cost more than its scan),
        # with a bounded number of batches in flight: a collection of
        # millions of files is not a million futures at once.
        # A task is a few files, so that a small file does not pay a task's
        # own cost; a file killed with its worker is scanned again with its
        # task elsewhere.
        workers = max(1, len(client.scheduler_info().get("workers", {})))
        # A file larger than a piece is cut into pieces that different
        # workers scan, joined here once all are in: a disk image uses the
        # whole cluster, and gives one scan's runs.
        piece = args.piece_size
        large = [path for path in todo if sizes.get(path, 0) > piece]
        small = [path for path in todo if sizes.get(path, 0) <= piece]
        items: List[tuple] = [("files", group) for group in _tasks(small, sizes, 32, 64 << 20)]
        expected: Dict[bytes, Tuple[int, int, int]] = {}  # pieces, size, mtime_ns
        arrived: Dict[bytes, List[dict]] = {}
        for path in large:
            try:
                st = os.stat(path)
            except OSError:
                items.append(("files", [path]))  # scan_one records why
                continue
            begins = range(0, st.st_size, piece)
            expected[path] = (len(begins), st.st_size, st.st_mtime_ns)
            arrived[path] = []
            items += [("piece", path, b, min(b + piece, st.st_size), st.st_size, st.st_mtime_ns)
                      for b in begins]
        batch = max(4, min(256, len(items) // (4 * workers) + 1))
        pending = iter(range(0, len(items), batch))
        futures = as_completed(with_results=True, raise_errors=False)
        tasks: Dict[str, tuple] = {}  # a future's key: the future and its item

        def submit() -> bool:
            start = next(pending, None)
            if start is None:
                return False
            sent = client.map(here.scan_task, items[start:start + batch],
                              min_records=args.min_records, min_score=args.min_score,
                              check=args.check, pure=False, retries=2)
            tasks.update((future.key, (future, item)) for future, item in
                         zip(sent, items[start:start + batch]))
            futures.update(sent)
            return True

        def worker_build() -> Tuple[bool, str]:
            # Sent by value (a nested function): it runs where vm_listing
            # may not import, or is another build.
            try:
                from vm_listing import corpus
            except Exception as error:  # whatever keeps it from importing
                return False, f"cannot import vm_listing ({error})"
            try:
                return True, corpus._build()
            except AttributeError:
                from vm_listing._version import VERSION
                return True, f"vm_listing {VERSION}"

        checked: set = set()
        seen_worker = time.monotonic()

        def look() -> Optional[str]:
            """Why the scan cannot go on, if it cannot: the scheduler gone, no
            worker for a while, or a worker (each checked once) that
            cannot import this module or is another build."""
            nonlocal seen_worker
            try:
                if client.status != "running":
                    return "the scheduler went away"
                info = client.scheduler_info().get("workers", {})
            except OSError:
                return "the scheduler went away"
            new = [address for address in info if address not in checked]
            try:
                answers = client.run(worker_build, workers=new, on_error="return") if new else {}
            except Exception:  # a worker gone meanwhile, the scheduler gone: seen at the next look
                answers = {}
            for address, answer in answers.items():
                name = info.get(address, {}).get("name", address)
                named = address if str(name) == address else f"{name} ({address})"
                if not isinstance(answer, tuple):  # killed as it was asked: asked again if back
                    continue
                if not answer[0]:
                    return f"worker {named} {answer[1]}"
                if answer[1] != build:
                    return f"worker {named} is another build, {answer[1]} not {build}"
                checked.add(address)
            now = time.monotonic()
            if info:
                seen_worker = now
            elif now - seen_worker >= _NO_WORKER_WAIT:
                return f"no worker for {_NO_WORKER_WAIT:.0f} s"
            return None

        # Enough in flight that no worker waits: two tasks a worker thread.
        threads = max(1, sum(w.get("nthreads", 1) for w in
                             client.scheduler_info().get("workers", {}).values()))
        in_flight = max(2 * batch, 2 * threads)
        # The cluster is watched while the results come: the scan ends, with
        # what is recorded and why, rather than wait for what cannot come.
        stop = look()
        while stop is None and len(tasks) < in_flight and submit():
            pass
        lost: set = set()  # large files a piece of which failed
        look_at = time.monotonic() + 1
        unsettled: set = set()
        while stop is None and tasks:
            if time.monotonic() >= look_at:
                stop = look()
                look_at = time.monotonic() + 1
                # A task failed for good that as_completed does not give (it
                # finished, its result was lost as it was fetched, and it
                # failed when run again) is taken from here, a look later.
                final = {key for key, (future, _) in tasks.items()
                         if future.status in ("error", "cancelled")}
                done_now = [(tasks[key][0], None) for key in final & unsettled]
                unsettled = final
                if stop is not None or not done_now:
                    continue
            elif futures.has_ready():
                done_now = futures.next_batch(block=False)
            else:
                time.sleep(0.01)
                continue
            results = []
            for future, result in done_now:
                if future.key not in tasks:  # given twice
                    continue
                item = tasks.pop(future.key)[1]
                if future.status == "cancelled":  # the scheduler forgot it
                    stop = stop or ("the scheduler went away" if client.status != "running"
                                    else "the scheduler dropped the scan's tasks")
                    continue
                if future.status == "error":  # its workers died, or it failed on each
                    whole = False
                    why = _task_error(result[1] if isinstance(result, tuple)
                                      else future.exception())
                    if item[0] == "files":
                        for path in item[1]:
                            _message(progress, f"{_shown(path)}: not scanned: {why}")
                    elif item[1] not in lost:
                        lost.add(item[1])
                        _message(progress, f"{_shown(item[1])}: not scanned whole: {why}")
                    continue
                if not isinstance(result, dict) or result.get("build") != build:
                    ran, its = (result.get("worker"), result.get("build")) \
                        if isinstance(result, dict) else (None, None)
                    stop = stop or f"worker {ran} is another build, {its} not {build}"
                    continue
                for one in result["results"]:
                    if not one.get("piece"):
                        results.append(one)
                        continue
                    path = one["path"]
                    if path in lost:
                        continue
                    arrived[path].append(one)
                    count, size, mtime_ns = expected[path]
                    progress_pieces(min(piece, size - one["begin"]))
                    if len(arrived[path]) == count:
                        results.append(join_pieces(path, arrived.pop(path), size, mtime_ns, piece,
                                                   args.min_records, args.min_score, args.check))
            take(results)
            recorded += len(results)
            while stop is None and len(tasks) < in_flight and submit():
                pass
        if stop is not None:
            whole = False
            _message(progress, f"{where}: {stop}, {len(todo) - recorded} files not scanned")
        else:
            for path in arrived:  # pieces lost for good: the file is not recorded
                if path not in lost:  # (said as its piece failed)
                    _message(progress, f"{_shown(path)}: not scanned whole (a piece failed)")
    except KeyboardInterrupt:  # what is recorded stays, and is said
        _message(progress, f"interrupted, {len(todo) - recorded} files not scanned")
        return 130
    finally:
        progress.clear()
        close()
    return 0 if whole else 1


# A cluster without a worker for this long ends the scan (its workers
# gone, or never started): a worker that starts meanwhile takes the work.
_NO_WORKER_WAIT = 30.0


def _task_error(error) -> str:
    """Why a task failed for good, in a line."""
    if type(error).__name__ == "KilledWorker":
        return "the workers scanning it died"
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0]}" if text else type(error).__name__


def _files_from(name: str) -> List[bytes]:
    data = sys.stdin.buffer.read() if name == "-" else open(name, "rb").read()
    separator = b"\0" if b"\0" in data else b"\n"
    return [p for p in data.split(separator) if p]


def _run_line(offset: int, records: int, native: int, score: float) -> str:
    """A run as vm_scan prints it, rounded as it rounds; the offset in hex
    after 0x, as -s reads it back."""
    share = (native * 100 + records // 2) // records
    return f"0x{offset:08x}  {records} records  score {score:.1f}  {share}% native"


def _run_json(path: bytes, offset: int, records: int, native: int, score: float) -> str:
    """A run as vm_scan --json writes it, with the file first: a byte of
    the name beyond UTF-8 as \\udcXX, as vm_scan writes it."""
    line = json.dumps({"file": path.decode("utf-8", "surrogateescape"), "offset": offset,
                       "records": records, "native_records": native, "score": float(f"{score:.1f}"),
                       "native_share": float(f"{native / records:.2f}")}, ensure_ascii=False)
    return re.sub("[\udc80-\udcff]", lambda m: f"\\u{ord(m.group()):04x}", line)


def command_report(args: argparse.Namespace) -> int:
    db = _open_existing(args.db)
    rows = db.execute(
        "SELECT f.path_bytes, r.offset, r.records, r.native_records, r.score FROM runs r"
        " JOIN files f ON f.id = r.file_id WHERE r.score >= ? AND r.records >= ?"
        " ORDER BY r.score DESC, f.path, r.offset", (args.min_score, args.min_records))
    out = sys.stdout.buffer  # a name's bytes as they are
    for path, offset, records, native, score in rows:
        if args.json:
            out.write(_run_json(path, offset, records, native, score).encode() + b"\n")
        else:
            out.write(_quoted(path) + f"  {_run_line(offset, records, native, score)}\n".encode())
    return 0


def command_show(args: argparse.Namespace) -> int:
    db = _open_existing(args.db)
    wanted = os.fsencode(args.file)
    row = db.execute("SELECT id, status, error FROM files WHERE path_bytes = ?",
                     (wanted,)).fetchone()
    for other in (_normal(wanted), os.path.abspath(wanted)):  # as recorded: one spelling
        if row is None:
            row = db.execute("SELECT id, status, error FROM files WHERE path_bytes = ?",
                             (other,)).fetchone()
    if row is None:
        _message(None, f"{_named(wanted)}: not in {args.db}")
        return 1
    for offset, records, native, score in db.execute(
            "SELECT offset, records, native_records, score FROM runs WHERE file_id = ?"
            " ORDER BY offset", (row[0],)):
        print(_run_line(offset, records, native, score))
    if row[1] != "scanned":
        _message(None, f"{_named(wanted)}: {row[1]}: {row[2]}")
        return 1
    return 0


def _open_existing(path: str) -> sqlite3.Connection:
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, "no such database (vm_corpus scan makes it)", path)
    # Quoted, so that a name holding "?" or "#" is the file's own.
    db = sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=ro", uri=True)
    if _schema(db, path, ("1", str(SCHEMA_VERSION))) is None:
        raise Failure(f"{path}: not a vm_corpus database")
    return db


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # misuse: status 2, in the tools' words
        raise Misuse(message)


_PIECE_SIZE = 256 << 20


def _piece_size(text: str) -> int:
    """A piece size: bytes, or K, M or G of them; a multiple of the
    library's piece alignment."""
    import vm_listing
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    number, unit = (text[:-1], units[text[-1].upper()]) if text[-1:].upper() in units else (text, 1)
    try:
        value = int(number, 10) * unit
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a size") from None
    if value <= 0 or value % vm_listing.SCAN_PIECE_ALIGN:
        raise argparse.ArgumentTypeError(
            f"'{text}' is not a multiple of {vm_listing.SCAN_PIECE_ALIGN >> 20} MiB")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROGRAM, description="Scan a collection of files for VM code, on "
                     "this machine or a Dask cluster, into an SQLite database of where it is.")
    parser.add_argument("-V", "--version", action="store_true", help="show the version and exit")
    commands = parser.add_subparsers(dest="command", parser_class=_Parser)
    scan = commands.add_parser("scan", help="scan files and directories into the database")
    scan.add_argument("paths", nargs="*", metavar="PATH", help="a file or a directory")
    scan.add_argument("--db", default="vm_corpus.db", help="the database (default vm_corpus.db)")
    scan.add_argument("--scheduler", metavar="ADDRESS",
                      help="a running Dask scheduler (tcp://HOST:8786); by default a local "
                           "cluster of worker processes")
    scan.add_argument("-w", "--workers", type=int, metavar="N",
                      help="worker processes of the local cluster (default: one a processor)")
    scan.add_argument("-n", "--min-records", type=int, default=None, metavar="N",
                      help="report runs of N records or more (vm_scan's default)")
    scan.add_argument("-t", "--threshold", type=float, default=None, metavar="BITS",
                      dest="min_score", help="report runs that score BITS or more")
    scan.add_argument("--no-x86-check", action="store_false", dest="check",
                      help="take any native-code bytes, as vm_scan --no-x86-check")
    scan.add_argument("--files-from", metavar="LIST",
                      help="also scan the paths in LIST (- for standard input), one a line or "
                           "NUL-separated")
    scan.add_argument("--piece-size", type=_piece_size, default=_PIECE_SIZE, metavar="BYTES",
                      help="on a cluster, scan a file larger than this in pieces of this size "
                           "on different workers (default 256 MiB; a multiple of 8 MiB, "
                           "with a K, M or G suffix)")
    scan.add_argument("--prune", action="store_true",
                      help="forget the files under the given paths that are gone")
    scan.add_argument("--follow-links", action="store_true",
                      help="follow symbolic links inside directories")
    scan.add_argument("--absolute", action="store_true", help="record absolute paths")
    scan.add_argument("--no-progress", action="store_true", help="never show progress")
    report = commands.add_parser("report", help="the runs found, best first")
    report.add_argument("--db", default="vm_corpus.db",
                        help="the database (default vm_corpus.db)")
    report.add_argument("--json", action="store_true", help="one JSON line a run")
    report.add_argument("--min-score", type=float, default=0.0, metavar="BITS",
                        help="only runs that score BITS or more")
    report.add_argument("--min-records", type=int, default=0, metavar="N",
                        help="only runs of N records or more")
    show = commands.add_parser("show", help="one file's runs, as vm_scan lists them")
    show.add_argument("file", metavar="FILE", help="the file, as the database names it")
    show.add_argument("--db", default="vm_corpus.db", help="the database (default vm_corpus.db)")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a closed pipe ends quietly
    try:
        args = _parser().parse_args(argv)
        if args.version:
            from ._version import VERSION
            print(f"{PROGRAM} (vm_listing) {VERSION}")
            return 0
        if args.command is None:
            raise Misuse("a command is needed: scan, report or show")
        if args.command == "scan":
            import vm_listing
            if args.min_records is None:
                args.min_records = vm_listing.MIN_RECORDS
            if args.min_score is None:
                args.min_score = vm_listing.MIN_SCORE
            if args.min_records < 1 or args.min_score < 0:
                raise Misuse("-n must be 1 or more and -t 0 or more")
            if args.workers is not None and args.workers < 1:
                raise Misuse("-w must be 1 or more")
            return command_scan(args)
        status = command_report(args) if args.command == "report" else command_show(args)
        try:
            sys.stdout.flush()
        except OSError as error:
            print(f"{PROGRAM}: write error: {error.strerror}", file=sys.stderr)
            return 1
        return status
    except Misuse as error:
        print(f"{PROGRAM}: {error}\nTry '{PROGRAM} --help' for more information.",
              file=sys.stderr)
        return 2
    except Failure as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    except (OSError, sqlite3.Error) as error:
        why = _why(error)
        where = (f"{error.filename}: " if isinstance(error, OSError) and error.filename
                 else "write error: " if isinstance(error, OSError) else "")
        print(f"{PROGRAM}: {where}{why}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
