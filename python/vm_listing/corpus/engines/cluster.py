"""The work on a Dask cluster whose scheduler and workers were started
apart (dask scheduler, dask worker): tasks in batches, a bounded number in
flight, the cluster watched while the results come so that the scan ends,
with what is recorded and why, rather than wait for what cannot come."""

from __future__ import annotations

import logging
import os
import time
from typing import Dict, Iterable, List, Optional, Tuple

from ..names import Failure, Misuse
from ..result import FilesWork, Options, Result, Work
from ..work import build, scan_work, tell_progress
from . import Done, Failed, Tick

# A cluster without a worker for this long ends the scan (its workers
# gone, or never started): a worker that starts meanwhile takes the work.
NO_WORKER_WAIT = 30.0


# The topic of the workers' news of bytes read, for the client's progress.
READ_TOPIC = "vm_corpus-read"


def scan_task(work: Work, options: Options) -> dict:
    """A cluster's task: scan_work's results, with the build and the worker
    that made them. The bytes read are told as they are, four times a second
    at most, for the client's progress line."""
    from distributed import get_worker
    worker = get_worker()
    held = [0, time.monotonic()]

    def told(n: int) -> None:
        held[0] += n
        now = time.monotonic()
        if now - held[1] >= 0.25:
            worker.log_event(READ_TOPIC, held[0])
            held[:] = [0, now]

    tell_progress(told)
    try:
        results = scan_work(work, options)
    finally:
        tell_progress(None)
    if held[0]:
        worker.log_event(READ_TOPIC, held[0])
    return {"build": build(), "worker": worker.address, "results": results}


def task_error(error) -> str:
    """Why a task failed for good, in a line."""
    if type(error).__name__ == "KilledWorker":
        return "the workers scanning it died"
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0]}" if text else type(error).__name__


class ClusterEngine:
    # A task: as many files as a task's own cost on a cluster is worth.
    task_files = 256
    task_bytes = 64 << 20

    def __init__(self, scheduler: str) -> None:
        try:
            from distributed import Client
        except ImportError as error:
            raise Failure(f"a cluster needs Dask's distributed ({error}): install "
                          "python3-distributed") from None
        # Dask's log lines (a worker lost, a connection closed, with its keys
        # and tracebacks) would bury the client's messages, which say what
        # matters, and what it logs elsewhere goes nowhere either.
        for name in ("distributed", "tornado"):
            for handler in logging.getLogger(name).handlers:
                handler.setLevel(logging.CRITICAL + 1)
        logging.getLogger().addHandler(logging.NullHandler())
        try:
            self.client = Client(scheduler)
        except ValueError as error:  # not an address
            raise Misuse(f"--scheduler '{scheduler}': {error}") from None
        except OSError as error:
            raise Failure(f"{scheduler}: cannot connect: {error}") from None
        self.where = scheduler
        info = self.client.scheduler_info().get("workers", {})
        self.workers = max(1, sum(w.get("nthreads", 1) for w in info.values()))
        self._read = 0

        def heard(event) -> None:
            self._read += event[1] if isinstance(event, tuple) else 0
        try:
            self.client.subscribe_topic(READ_TOPIC, heard)
        except Exception:  # an older Dask: progress from results alone
            pass

    def start(self, options: Options) -> None:
        pass  # the cluster's workers are its own

    def read(self) -> int:
        return self._read

    def close(self) -> None:
        if self.client.status not in ("closing", "closed"):
            self.client.close()

    def run(self, work: Iterable[Work], options: Options, done: Done, failed: Failed,
            tick: Tick) -> Optional[str]:
        from distributed import as_completed
        client = self.client
        mine = build()
        # The workers have a working directory of their own: they are given
        # absolute paths, and the results are the client's names again.
        named: Dict[bytes, bytes] = {}

        def absolute(path: bytes) -> bytes:
            if path.startswith(b"/"):
                return path
            full = os.path.join(os.getcwdb(), path)
            named[full] = path
            return full

        given = list(work)  # a cluster's batches are made from all of it
        work = [FilesWork(tuple(absolute(p) for p in item.paths), item.size)
                if isinstance(item, FilesWork) else item._replace(path=absolute(item.path))
                for item in given]
        items_given = {id(item): original for item, original in zip(work, given)}
        told_done, told_failed = done, failed

        def done(item: Work, results: List[Result]) -> None:  # noqa: F811 - the names back
            told_done(items_given[id(item)],
                      [r._replace(path=named[r.path]) if r.path in named else r for r in results])

        def failed(item: Work, why: str) -> None:  # noqa: F811
            told_failed(items_given[id(item)], why)
        # Tasks go in batches, a graph each (a graph costs the client
        # milliseconds: a quarter of the tasks at most), with a bounded
        # number in flight: a collection of millions of files is not a
        # million futures at once.
        batch = max(4, min(256, len(work) // 4 + 1))
        starts = iter(range(0, len(work), batch))
        futures = as_completed(with_results=True, raise_errors=False)
        tasks: Dict[str, tuple] = {}  # a future's key: the future and its task

        def submit() -> bool:
            start = next(starts, None)
            if start is None:
                return False
            items = list(work[start:start + batch])
            sent = client.map(scan_task, items, options=options, pure=False, retries=2)
            tasks.update((future.key, (future, item)) for future, item in zip(sent, items))
            futures.update(sent)
            return True

        def worker_build() -> Tuple[bool, str]:
            # Nested, so sent by value: it runs where vm_listing may not
            # import, or is another build.
            try:
                from vm_listing.corpus import work
            except Exception as error:  # whatever keeps it from importing
                return False, f"cannot import vm_listing ({error})"
            try:
                return True, work.build()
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
                if answer[1] != mine:
                    return f"worker {named} is another build, {answer[1]} not {mine}"
                checked.add(address)
            now = time.monotonic()
            if info:
                seen_worker = now
                self.workers = max(1, sum(w.get("nthreads", 1) for w in info.values()))
            elif now - seen_worker >= NO_WORKER_WAIT:
                return f"no worker for {NO_WORKER_WAIT:.0f} s"
            return None

        # Four tasks a worker thread in flight, so that none waits for the
        # client to take a result and send the next.
        in_flight = max(2 * batch, 4 * self.workers)
        stop = look()
        while stop is None and len(tasks) < in_flight and submit():
            pass
        look_at = time.monotonic() + 1
        unsettled: set = set()
        while stop is None and tasks:
            tick()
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
                time.sleep(0.005)
                continue
            for future, result in done_now:
                if future.key not in tasks:  # given twice
                    continue
                item = tasks.pop(future.key)[1]
                if future.status == "cancelled":  # the scheduler forgot it
                    stop = stop or ("the scheduler went away" if client.status != "running"
                                    else "the scheduler dropped the scan's tasks")
                    continue
                if future.status == "error":  # its workers died, or it failed on each
                    failed(item, task_error(result[1] if isinstance(result, tuple)
                                            else future.exception()))
                    continue
                if not isinstance(result, dict) or result.get("build") != mine:
                    ran, its = (result.get("worker"), result.get("build")) \
                        if isinstance(result, dict) else (None, None)
                    stop = stop or f"worker {ran} is another build, {its} not {mine}"
                    continue
                done(item, result["results"])
            while stop is None and len(tasks) < in_flight and submit():
                pass
        return stop
