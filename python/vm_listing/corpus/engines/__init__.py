"""Where the work runs: processes of this machine (local), or a Dask
cluster's workers (cluster). An engine takes the tasks and gives back each
one's results, or why it failed for good; the client records them."""

from __future__ import annotations

from typing import Callable, Iterable, List, Optional, Protocol

from ..result import Options, Result, Work

# Called with a task and its results as each is done.
Done = Callable[[Work, List[Result]], None]
# Called with a task that failed for good, and why.
Failed = Callable[[Work, str], None]
# Called at least four times a second while tasks run: the progress line.
Tick = Callable[[], None]


class Engine(Protocol):
    """Runs tasks until all are done or it cannot go on."""

    workers: int  # processes that scan at once
    task_files: int  # a task's files at most
    task_bytes: int  # and bytes

    def run(self, work: Iterable[Work], options: Options, done: Done, failed: Failed,
            tick: Tick) -> Optional[str]:
        """Runs `work` (taken as it comes: the walk makes it); why it could
        not go on, or None when every task was done or failed for good."""
        ...

    def start(self, options: Options) -> None:
        """Gets ready to run tasks with these options (before the walk)."""
        ...

    def read(self) -> int:
        """The bytes the workers have read so far, tasks not done included."""
        ...

    def close(self) -> None:
        ...
