"""`vm_corpus scan`: the walk, what changed, the tasks, an engine to run
them and the database to record what they give, as it comes. The tasks are
made as the walk goes: the workers scan the first files while the walk
looks at the rest."""

from __future__ import annotations

import argparse
import os
import stat
import sys
from typing import Dict, Iterator, List

from .db import Database
from .names import named, normal, shown
from .progress import PROGRAM, Progress, message, size_text
from .result import FileResult, FilesWork, Options, PieceResult, PieceWork, Result, Status, Work
from .walk import walk
from .work import LEAF, join_pieces


def piece_size(size: int, most: int, workers: int) -> int:
    """The pieces that a large file of `size` bytes is cut into: `most`
    bytes, or less so that each worker has two at the least (a multiple of
    the library's alignment)."""
    share = -(-size // (2 * workers))
    return max(LEAF, min(most, -(-share // LEAF) * LEAF))


def _engine(args: argparse.Namespace):
    if args.scheduler is not None:
        from .engines.cluster import ClusterEngine
        return ClusterEngine(args.scheduler)
    from .engines.local import LocalEngine
    return LocalEngine(args.workers)


def command_scan(args: argparse.Namespace, paths: List[bytes]) -> int:
    options = Options(args.min_records, args.min_score, args.check)
    db = Database(args.db)
    known = db.known(options)
    engine = _engine(args)
    try:
        return _scan(args, paths, options, db, known, engine)
    finally:
        engine.close()


def _scan(args: argparse.Namespace, paths: List[bytes], options: Options, db: Database,
          known: Dict[bytes, tuple], engine) -> int:
    # The workers start while the walk goes on.
    engine.start(options)
    notes: List[str] = []
    progress = Progress(not args.no_progress and sys.stderr.isatty())
    sizes: Dict[bytes, int] = {}  # the files to scan, as the walk saw them
    times: Dict[bytes, int] = {}
    expected: Dict[bytes, int] = {}  # the pieces of each large file
    seen: set = set()
    large = args.piece_size  # a file larger is scanned in pieces
    counts = {"unchanged": 0, "total": 0, "walked": 0}

    def tasks() -> Iterator[Work]:
        """The tasks, as the walk finds what is new or changed: a few files
        at a time (the engine's size of a task), a large file's pieces."""
        most_files, most_bytes = engine.task_files, engine.task_bytes
        group: List[bytes] = []
        held = 0
        for path, st in walk(paths, args.follow_links, notes):
            if args.absolute:
                path = os.path.abspath(path)
            if path in seen:  # given twice
                continue
            seen.add(path)
            if st is not None and stat.S_ISREG(st.st_mode):
                size, mtime_ns = st.st_size, st.st_mtime_ns
            else:
                size = mtime_ns = 0  # the scan records why, or what it is
            old = known.get(path)
            if old is not None and old[2] and old[0] == size and old[1] == mtime_ns and st:
                counts["unchanged"] += 1
                continue
            sizes[path], times[path] = size, mtime_ns
            counts["total"] += size
            if not len(seen) & 1023:
                progress.walking(len(seen), len(sizes))
            if size > large:
                piece = piece_size(size, large, engine.workers)
                begins = range(0, size, piece)
                expected[path] = len(begins)
                for begin in begins:
                    yield PieceWork(path, begin, min(begin + piece, size), size, mtime_ns)
                continue
            if group and (len(group) >= most_files or held + size > most_bytes):
                yield FilesWork(tuple(group), held)
                group, held = [], 0
            group.append(path)
            held += size
        if group:
            yield FilesWork(tuple(group), held)
        counts["walked"] = 1
        for note in notes:
            message(progress, note)

    status = 0
    files = done_bytes = runs = failed_files = with_code = 0
    recorded = 0
    arrived: Dict[bytes, List[PieceResult]] = {}
    lost: set = set()  # large files a piece of which failed for good

    def record(results: List[FileResult]) -> None:
        nonlocal files, done_bytes, runs, failed_files, with_code, status, recorded
        if not results:
            return
        db.record(results, options)
        recorded += len(results)
        for result in results:
            files += 1
            if not result.split:  # a split file's pieces counted as they came
                done_bytes += sizes.get(result.path, 0)
            runs += len(result.runs)
            with_code += bool(result.runs)
            if result.failed():
                failed_files += 1
                status = 1
                message(progress, f"{named(result.path)}: {result.error}")
            elif result.status is Status.SKIPPED:
                message(progress, f"{named(result.path)}: skipped, {result.error}")

    def done(item: Work, results: List[Result]) -> None:
        nonlocal done_bytes
        whole: List[FileResult] = []
        for result in results:
            if isinstance(result, FileResult):
                whole.append(result)
                continue
            if result.path in lost:
                continue
            pieces = arrived.setdefault(result.path, [])
            pieces.append(result)
            done_bytes += result.end - result.begin
            if len(pieces) == expected[result.path]:
                whole.append(join_pieces(result.path, arrived.pop(result.path),
                                         sizes[result.path], times[result.path], options))
            else:
                progress.piece(shown(result.path), len(pieces), expected[result.path])
        record(whole)

    def failed(item: Work, why: str) -> None:
        nonlocal status, failed_files
        status = 1
        if isinstance(item, FilesWork):
            failed_files += len(item.paths)
            for path in item.paths:
                message(progress, f"{shown(path)}: not scanned: {why}")
        elif item.path not in lost:
            failed_files += 1
            lost.add(item.path)
            arrived.pop(item.path, None)
            message(progress, f"{shown(item.path)}: not scanned whole: {why}")

    def tick() -> None:
        total = counts["total"]
        read = min(total, max(done_bytes, engine.read()))
        progress.show(files, len(sizes), read, total, runs, bool(counts["walked"]))

    try:
        stop = engine.run(tasks(), options, done, failed, tick)
        if stop is not None:
            status = 1
            where = args.scheduler or "this machine"
            message(progress, f"{where}: {stop}, {len(sizes) - recorded} files not scanned")
        else:
            for path in arrived:  # pieces lost for good: the file is not recorded
                message(progress, f"{shown(path)}: not scanned whole (a piece failed)")
                status = 1
    except KeyboardInterrupt:  # what is recorded stays, and is said
        message(progress, f"interrupted, {len(sizes) - recorded} files not scanned")
        status = 130
    finally:
        progress.clear()
        engine.close()
    # The keys are absolute with --absolute: so are the roots they are under.
    roots = [normal(os.path.abspath(p)) for p in paths] if args.absolute else paths
    pruned = db.prune(seen, roots) if args.prune and counts["walked"] else 0
    summary = (f"{files} files scanned ({size_text(done_bytes)}), {counts['unchanged']} "
               f"unchanged, {runs} runs in {with_code} files, {failed_files} not scanned whole")
    if args.prune:
        summary += f", {pruned} forgotten"
    print(f"{PROGRAM}: {summary}", file=sys.stderr)
    return status
