"""The work on this machine: worker processes forked from the client, as
many as processors, each given one task at a time over a pipe of its own.
No scheduler: the next task goes to the first worker free. A worker that
dies is replaced, and the task it held given again, up to ATTEMPTS times
in all: the task that kills its workers is known, and only it fails."""

from __future__ import annotations

import collections
import multiprocessing
import os
import signal
from multiprocessing.connection import Connection, wait
from typing import Dict, List, Optional, Sequence

from ..result import Options, Work
from ..work import scan_work
from . import Done, Failed

ATTEMPTS = 3


def _serve(tasks: Connection, options: Options, inherited: List[int]) -> None:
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
    def __init__(self, options: Options, others: List["_Worker"]) -> None:
        context = multiprocessing.get_context("fork")
        self.pipe, theirs = context.Pipe()
        inherited = [self.pipe.fileno()] + [w.pipe.fileno() for w in others]
        # Forked: a worker starts in a millisecond with the client's modules.
        self.process = context.Process(target=_serve, args=(theirs, options, inherited),
                                       daemon=True)
        self.process.start()
        theirs.close()
        self.task: Optional[int] = None

    def stop(self) -> None:
        self.pipe.close()  # its recv ends


class LocalEngine:
    def __init__(self, workers: Optional[int]) -> None:
        self.workers = max(1, workers or len(os.sched_getaffinity(0)) or 1)
        self._running: List[_Worker] = []

    def run(self, work: Sequence[Work], options: Options, done: Done,
            failed: Failed) -> Optional[str]:
        if self.workers == 1:  # no process to start: the client scans
            for item in work:
                done(item, scan_work(item, options))
            return None
        pending = collections.deque(range(len(work)))
        attempts = [0] * len(work)
        idle: List[_Worker] = []
        while len(self._running) < min(self.workers, len(work)):
            worker = _Worker(options, self._running)
            self._running.append(worker)
            idle.append(worker)
        busy: Dict[object, _Worker] = {}
        while pending or busy:
            while pending and idle:
                worker = idle.pop()
                worker.task = pending.popleft()
                try:
                    worker.pipe.send(work[worker.task])
                except OSError:  # it died since its last task: another takes it
                    pending.appendleft(worker.task)
                    self._drop(worker)
                    replacement = _Worker(options, self._running)
                    self._running.append(replacement)
                    idle.append(replacement)
                    continue
                busy[worker.pipe] = busy[worker.process.sentinel] = worker
            for ready in wait(list(busy)):
                worker = busy.get(ready)
                if worker is None or worker.task is None:
                    continue  # its result and its end in one wait
                index = worker.task
                try:
                    taken, results = worker.pipe.recv()
                except (EOFError, OSError):  # it died with the task
                    taken = None
                if taken is None:
                    del busy[worker.pipe], busy[worker.process.sentinel]
                    self._drop(worker)
                    attempts[index] += 1
                    if attempts[index] >= ATTEMPTS:
                        failed(work[index], "the workers scanning it died")
                    else:
                        pending.appendleft(index)
                    if pending:
                        replacement = _Worker(options, self._running)
                        self._running.append(replacement)
                        idle.append(replacement)
                    continue
                worker.task = None
                del busy[worker.pipe], busy[worker.process.sentinel]
                idle.append(worker)
                if taken:
                    done(work[index], results)
                else:
                    failed(work[index], results)
        return None

    def _drop(self, worker: _Worker) -> None:
        worker.pipe.close()
        worker.process.join()
        self._running.remove(worker)

    def close(self) -> None:
        # Idle workers end as their pipe closes; one still scanning (the scan
        # interrupted) is stopped.
        for worker in self._running:
            worker.stop()
        for worker in self._running:
            worker.process.join(timeout=0.2 if worker.task is None else 0)
            if worker.process.is_alive():
                worker.process.kill()
                worker.process.join()
        self._running = []
