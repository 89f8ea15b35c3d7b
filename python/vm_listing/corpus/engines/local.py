"""The work on this machine: worker processes forked from the client, as
many as processors, each with a pipe of its own on which it takes tasks in
order and gives back their results. No scheduler: a worker holds the task
it scans and, while there are more tasks than workers, the next, so that
it never waits for the client. A worker that
dies is replaced; the task it was scanning (its oldest) is given again, up
to ATTEMPTS times in all, and the one queued behind it again as it was: the
task that kills its workers is known, and only it fails."""

from __future__ import annotations

import collections
import multiprocessing
import os
import selectors
import signal
from multiprocessing.connection import Connection
from typing import Deque, Iterable, List, Optional

from ..result import Options, Work
from ..work import scan_work, tell_progress
from . import Done, Failed, Tick

ATTEMPTS = 3
# Tasks a worker holds: the one it scans and the next.
DEPTH = 2


def _serve(tasks: Connection, options: Options, inherited: List[int], read, slot: int) -> None:
    # ^C is the client's to handle (it says what is not scanned and stops
    # the workers); a worker's traceback would bury that.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # The client's ends of the pipes, its own and the other workers', which
    # the fork copied: held here, none would see the client close it.
    for fd in inherited:
        try:
            os.close(fd)
        except OSError:
            pass
    def told(n: int) -> None:
        read[slot] += n  # this worker's alone: no lock

    tell_progress(told)
    while True:
        try:
            item = tasks.recv()
        except (EOFError, OSError, KeyboardInterrupt):  # the client is gone, or done
            return
        try:
            answer = (True, scan_work(item, options))
        except Exception as error:  # the task's own fault: said, the worker goes on
            answer = (False, f"{type(error).__name__}: {error}")
        try:
            tasks.send(answer)
        except OSError:  # the client stopped listening
            return


class _Worker:
    def __init__(self, options: Options, others: List["_Worker"], read, slot: int) -> None:
        context = multiprocessing.get_context("fork")
        self.pipe, theirs = context.Pipe()
        inherited = [self.pipe.fileno()] + [w.pipe.fileno() for w in others]
        # Forked: a worker starts in a millisecond with the client's modules.
        self.process = context.Process(target=_serve,
                                       args=(theirs, options, inherited, read, slot), daemon=True)
        self.slot = slot
        self.process.start()
        theirs.close()
        self.tasks: Deque[int] = collections.deque()  # held, oldest (being scanned) first


class LocalEngine:
    # A task: a few files, fed as the walk goes; a worker takes one in a
    # millisecond.
    task_files = 64
    task_bytes = 8 << 20

    def __init__(self, workers: Optional[int]) -> None:
        self.workers = max(1, workers or len(os.sched_getaffinity(0)) or 1)
        self._running: List[_Worker] = []
        self._selector: Optional[selectors.BaseSelector] = None
        # Bytes read, a count for each worker's place (shared memory).
        self._read = multiprocessing.get_context("fork").RawArray("Q", self.workers)

    def read(self) -> int:
        """The bytes the workers have read so far."""
        return sum(self._read)

    def _start(self, options: Options) -> _Worker:
        taken = {w.slot for w in self._running}
        slot = next(i for i in range(self.workers) if i not in taken)
        worker = _Worker(options, self._running, self._read, slot)
        self._running.append(worker)
        assert self._selector is not None
        self._selector.register(worker.pipe, selectors.EVENT_READ, worker)
        return worker

    def _drop(self, worker: _Worker) -> None:
        assert self._selector is not None
        self._selector.unregister(worker.pipe)
        worker.pipe.close()
        worker.process.join()
        self._running.remove(worker)

    def start(self, options: Options) -> None:
        """Starts the workers, while the client walks: each is running by
        the time there is work for it."""
        if self._selector is not None or self.workers == 1:
            return
        self._selector = selectors.DefaultSelector()
        for _ in range(self.workers):
            self._start(options)

    def run(self, work: Iterable[Work], options: Options, done: Done, failed: Failed,
            tick: Tick) -> Optional[str]:
        if self.workers == 1:  # no process to start: the client scans
            def told(n: int) -> None:
                self._read[0] += n
                tick()
            tell_progress(told)
            try:
                for item in list(work):  # the walk first: its totals for the progress
                    done(item, scan_work(item, options))
            finally:
                tell_progress(None)
            return None
        self.start(options)
        items: List[Work] = []  # the tasks taken from `work` so far
        coming = iter(work)
        more = True  # `work` may give more
        pending: Deque[int] = collections.deque()  # given again, after a worker died
        attempts: List[int] = []
        held = 0

        walked: Deque[int] = collections.deque()  # taken ahead, while the workers scan

        def walk_on() -> bool:
            nonlocal more
            item = next(coming, None) if more else None
            if item is None:
                more = False
                return False
            items.append(item)
            attempts.append(0)
            walked.append(len(items) - 1)
            return True

        def next_task() -> Optional[int]:
            if pending:
                return pending.popleft()
            if not walked and not walk_on():
                return None
            return walked.popleft()
        while more or pending or walked or held:
            # Each worker given a task, then a next one while the walk goes
            # on: at the end a task waits behind none.
            for depth in range(1, DEPTH + 1):
                if depth > 1 and not (more or walked):
                    break
                for worker in self._running:
                    if len(worker.tasks) >= depth:
                        continue
                    index = next_task()
                    if index is None:
                        break
                    try:
                        worker.pipe.send(items[index])
                    except OSError:  # it died: seen as its pipe ends
                        pending.appendleft(index)
                        continue
                    worker.tasks.append(index)
                    held += 1
            if not held:
                continue  # the work ended, or every task was given back
            # While the workers scan, the client walks on (the totals grow,
            # the next tasks are ready); it waits only once the walk is done.
            ready = self._selector.select(timeout=0 if more else 0.25)
            if not ready and more:
                walk_on()
                tick()
                continue
            tick()
            for key, _ in ready:
                worker = key.data
                try:
                    taken, results = worker.pipe.recv()
                except (EOFError, OSError):  # it died, with its oldest task
                    held -= len(worker.tasks)
                    scanning = worker.tasks.popleft() if worker.tasks else None
                    pending.extendleft(reversed(worker.tasks))
                    self._drop(worker)
                    if scanning is not None:
                        attempts[scanning] += 1
                        if attempts[scanning] >= ATTEMPTS:
                            failed(items[scanning], "the workers scanning it died")
                        else:
                            pending.appendleft(scanning)
                    if pending or walked or more:
                        self._start(options)
                    continue
                index = worker.tasks.popleft()
                held -= 1
                if taken:
                    done(items[index], results)
                else:
                    failed(items[index], results)
        return None

    def close(self) -> None:
        # Idle workers end as their pipe closes; one still scanning (the scan
        # interrupted) is stopped.
        for worker in self._running:
            worker.pipe.close()
        for worker in self._running:
            worker.process.join(timeout=0.2 if not worker.tasks else 0)
            if worker.process.is_alive():
                worker.process.kill()
                worker.process.join()
        self._running = []
        if self._selector is not None:
            self._selector.close()
            self._selector = None
