"""vm_corpus's command line: its options, the commands and their output,
and the statuses and messages of a Unix tool."""

from __future__ import annotations

import argparse
import os
import signal
import sqlite3
import sys
from typing import List, Optional, Sequence

from .db import open_existing
from .names import Failure, Misuse, named, normal, quoted, why
from .progress import PROGRAM, message


def _run(offset: int, records: int, native: int, score: float):
    import vm_listing
    return vm_listing.ScanRun(offset, records, native, score)


def run_line(offset: int, records: int, native: int, score: float) -> str:
    """A run as vm_scan prints it (the library's own text)."""
    import vm_listing
    return vm_listing.format_run(_run(offset, records, native, score))


def run_json(path: bytes, offset: int, records: int, native: int, score: float) -> str:
    """A run as vm_scan --json writes it, with the file first."""
    import vm_listing
    return vm_listing.format_run(_run(offset, records, native, score), path, json=True)


def _files_from(name: str) -> List[bytes]:
    data = sys.stdin.buffer.read() if name == "-" else open(name, "rb").read()
    separator = b"\0" if b"\0" in data else b"\n"
    return [p for p in data.split(separator) if p]


def command_report(args: argparse.Namespace) -> int:
    db = open_existing(args.db)
    rows = db.execute(
        "SELECT f.path_bytes, r.offset, r.records, r.native_records, r.score FROM runs r"
        " JOIN files f ON f.id = r.file_id WHERE r.score >= ? AND r.records >= ?"
        " ORDER BY r.score DESC, f.path, r.offset", (args.min_score, args.min_records))
    out = sys.stdout.buffer  # a name's bytes as they are
    for path, offset, records, native, score in rows:
        if args.json:
            out.write(run_json(path, offset, records, native, score).encode() + b"\n")
        else:
            out.write(quoted(path) + f"  {run_line(offset, records, native, score)}\n".encode())
    return 0


def command_show(args: argparse.Namespace) -> int:
    db = open_existing(args.db)
    wanted = os.fsencode(args.file)
    row = db.execute("SELECT id, status, error FROM files WHERE path_bytes = ?",
                     (wanted,)).fetchone()
    for other in (normal(wanted), os.path.abspath(wanted)):  # as recorded: one spelling
        if row is None:
            row = db.execute("SELECT id, status, error FROM files WHERE path_bytes = ?",
                             (other,)).fetchone()
    if row is None:
        message(None, f"{named(wanted)}: not in {args.db}")
        return 1
    for offset, records, native, score in db.execute(
            "SELECT offset, records, native_records, score FROM runs WHERE file_id = ?"
            " ORDER BY offset", (row[0],)):
        print(run_line(offset, records, native, score))
    if row[1] != "scanned":
        message(None, f"{named(wanted)}: {row[1]}: {row[2]}")
        return 1
    return 0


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
                      help="scan on the Dask cluster of this scheduler (tcp://HOST:8786), its "
                           "workers started apart; by default on this machine's processors")
    scan.add_argument("-w", "--workers", type=int, metavar="N",
                      help="worker processes on this machine (default: one a processor)")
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
                      help="scan a file larger than this in pieces of this size on different "
                           "workers (default 256 MiB; a multiple of 8 MiB, "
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
            from .._version import VERSION
            print(f"{PROGRAM} (vm_listing) {VERSION}")
            return 0
        if args.command is None:
            raise Misuse("a command is needed: scan, report or show")
        if args.command == "scan":
            import vm_listing
            from .scan import command_scan
            if args.min_records is None:
                args.min_records = vm_listing.MIN_RECORDS
            if args.min_score is None:
                args.min_score = vm_listing.MIN_SCORE
            if args.min_records < 1 or args.min_score < 0:
                raise Misuse("-n must be 1 or more and -t 0 or more")
            if args.workers is not None and args.workers < 1:
                raise Misuse("-w must be 1 or more")
            if args.workers is not None and args.scheduler is not None:
                raise Misuse("-w is this machine's; a cluster's workers are its own")
            paths = [os.fsencode(p) for p in args.paths]
            if args.files_from is not None:
                paths += _files_from(args.files_from)
            paths = [normal(p) for p in paths]  # one key a file, however it is spelt
            if not paths:
                raise Misuse("no PATH to scan (give paths or --files-from)")
            return command_scan(args, paths)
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
        text = why(error)
        where = (f"{error.filename}: " if isinstance(error, OSError) and error.filename
                 else "write error: " if isinstance(error, OSError) else "")
        print(f"{PROGRAM}: {where}{text}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
