"""What a person sees while a scan goes on: a line on a terminal, redrawn at
most four times a second (the walk's count, then files and bytes done, the
rate, runs found and time left, and the pieces of a large file), and
messages that take its place."""

from __future__ import annotations

import sys
import time
from typing import Optional

PROGRAM = "vm_corpus"


class Progress:
    def __init__(self, wanted: bool) -> None:
        self.wanted = wanted
        self.started = time.monotonic()
        self.scan_started: Optional[float] = None
        self.last = 0.0
        self.shown = False
        self.pieces = ""

    def _due(self) -> bool:
        now = time.monotonic()
        if not self.wanted or now - self.started < 1 or now - self.last < 0.25:
            return False
        self.last = now
        return True

    def _draw(self, text: str) -> None:
        sys.stderr.write(f"\r{PROGRAM}: {text}\033[K")
        sys.stderr.flush()
        self.shown = True

    def walking(self, files: int, todo: int) -> None:
        """The walk so far: files seen, and of them to scan."""
        if self._due():
            self._draw(f"looking at files: {files} seen, {todo} to scan")

    def piece(self, name: str, done: int, pieces: int) -> None:
        """A piece of a large file done: said with the next line."""
        self.pieces = f", {name}: {done} of {pieces} pieces"

    def show(self, files: int, total_files: int, done: int, total: int, runs: int,
             walked: bool = True) -> None:
        """The scan so far: the totals grow until the walk is `walked`,
        and only then is the time left said."""
        now = time.monotonic()
        if self.scan_started is None:
            self.scan_started = now
        if not self._due():
            return
        # The rate since the scan began, not the walk: the time left is
        # the bytes left at that rate.
        spent = max(now - self.scan_started, 1e-3)
        rate = done / spent
        left = (f", {_duration((total - done) / rate)} left"
                if walked and rate > 0 and total > done else "")
        more = "" if walked else "+"
        self._draw(f"{files}/{total_files}{more} files, {size_text(done)} of "
                   f"{size_text(total)}{more}, "
                   f"{size_text(rate)}/s, {runs} runs{left}{self.pieces}")
        self.pieces = ""

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            self.shown = False


def _duration(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min {seconds % 60:02d} s"
    return f"{seconds // 3600} h {seconds % 3600 // 60:02d} min"


def size_text(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} TiB"


def message(progress: Optional[Progress], text: str) -> None:
    """`vm_corpus: text` on standard error, in the progress line's place."""
    if progress is not None:
        progress.clear()
    sys.stderr.flush()
    sys.stderr.buffer.write(f"{PROGRAM}: {text}\n".encode("utf-8", "surrogateescape"))
    sys.stderr.buffer.flush()
