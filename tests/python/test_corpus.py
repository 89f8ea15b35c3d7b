"""vm_corpus against vm_scan, file by file, on a local Dask cluster: the same
runs, each file once whatever is killed, only what changed scanned again."""
import contextlib
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import time

import pytest

import vm_listing
import vm_listing.corpus
from vm_listing.corpus import db as corpus_db

pytest.importorskip("distributed", reason="no Dask distributed (python3-distributed)")
VM_SCAN = os.environ.get("VM_SCAN")
needs_vm_scan = pytest.mark.skipif(not VM_SCAN, reason="VM_SCAN names no vm_scan")

LINES = ["mov ecx,0x00401000", "vm_push edx", "add esi,edi", "xor eax,0x0000002a",
         "mov [ebx+0x00000010],ecx", "vm_pop edi", "sub edx,esi", "mov eax,[0x00402000]",
         "here x86 codes:0x8b 0xc0", "idiv ebx", "vm_pushad", "add ecx,[0x00403000]"]
CODE = vm_listing.assemble("\n".join(LINES * 3))


def corpus(path, files=24, seed=1):
    """Files of random bytes and zeros, every third holding a run, in two folders."""
    rng = random.Random(seed)
    os.makedirs(path / "sub" / "deeper")
    names = []
    for i in range(files):
        folder = [path, path / "sub", path / "sub" / "deeper"][i % 3]
        data = rng.randbytes(rng.randrange(500, 40000)) if i % 2 else bytes(rng.randrange(100, 9000))
        if i % 3 == 0:
            data += CODE + rng.randbytes(300)
        name = folder / f"f{i:03d}.bin"
        name.write_bytes(data)
        names.append(str(name))
    (path / "empty.bin").write_bytes(b"")
    names.append(str(path / "empty.bin"))
    return sorted(names)


# A build without the decoder has a vm_scan that takes any code bytes.
SAME_CHECK = [] if os.environ.get("VM_SCAN_CHECKS_X86", "1") == "1" else ["--no-x86-check"]


def corpus_cli(*args, env=None, cwd=None, timeout=300):
    if args and args[0] == "scan":
        args = ("scan", *SAME_CHECK, *args[1:])
    return subprocess.run([sys.executable, "-m", "vm_listing.corpus", *args], capture_output=True,
                          text=True, env=env, cwd=cwd, timeout=timeout)


def runs_in(db, path):
    """A file's runs, the score to one decimal as vm_scan prints it (C's rounding)."""
    with sqlite3.connect(db) as c:
        return [(o, n, k, float(f"{s:.1f}")) for o, n, k, s in c.execute(
            "SELECT r.offset, r.records, r.native_records, r.score FROM runs r "
            "JOIN files f ON f.id = r.file_id WHERE f.path = ? ORDER BY r.offset", (path,))]


def vm_scan_runs(path):
    out = subprocess.run([VM_SCAN, "--json", path], capture_output=True, text=True, check=True)
    return [(r["offset"], r["records"], r["native_records"], r["score"])
            for r in map(json.loads, out.stdout.splitlines())]


def files_in(db):
    with sqlite3.connect(db) as c:
        return {path: (status, count) for path, status, count in c.execute(
            "SELECT f.path, f.status, (SELECT count(*) FROM runs r WHERE r.file_id = f.id)"
            " FROM files f")}


@needs_vm_scan
def test_two_workers_find_what_vm_scan_finds_file_by_file(tmp_path):
    names = corpus(tmp_path / "tree")
    os.mkfifo(tmp_path / "tree" / "a.fifo")
    os.symlink(tmp_path / "tree" / "f000.bin", tmp_path / "tree" / "sub" / "link.bin")
    db = str(tmp_path / "c.db")
    r = corpus_cli("scan", "--db", db, "-w", "2", "--no-progress", str(tmp_path / "tree"))
    assert r.returncode == 0, r.stderr
    assert "a symbolic link, not followed" in r.stderr
    assert "a.fifo: skipped, not a regular file" in r.stderr
    files = files_in(db)
    assert files[str(tmp_path / "tree" / "a.fifo")][0] == "skipped"
    assert str(tmp_path / "tree" / "sub" / "link.bin") not in files
    found = 0
    for name in names:
        assert files[name][0] == "scanned", name
        assert runs_in(db, name) == vm_scan_runs(name), name
        found += bool(files[name][1])
    assert found == 8
    with sqlite3.connect(db) as c:
        assert c.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    # The report: best runs first, as JSON with vm_scan's keys and the file.
    report = corpus_cli("report", "--db", db, "--json")
    lines = [json.loads(line) for line in report.stdout.splitlines()]
    assert len(lines) == 8
    assert [line["score"] for line in lines] == sorted((l["score"] for l in lines), reverse=True)
    assert set(lines[0]) == {"file", "offset", "records", "native_records", "score",
                             "native_share"}
    # show lists a file's runs as vm_scan does.
    with_runs = next(name for name in names if files[name][1])
    shown = corpus_cli("show", "--db", db, with_runs)
    listed = subprocess.run([VM_SCAN, with_runs], capture_output=True, text=True).stdout
    assert shown.stdout == listed


@needs_vm_scan
def test_a_large_file_scanned_in_pieces_on_several_workers_gives_vm_scans_runs(tmp_path):
    # 3.5 pieces of 8 MiB, runs planted across each piece's end, and small
    # files beside it, scanned whole.
    rng = random.Random(7)
    big = bytearray(rng.randbytes(28 << 20))
    align = vm_listing.SCAN_PIECE_ALIGN
    for at in (1000, align - 700, 2 * align + 3, 3 * align - 32 * 5, len(big) - len(CODE) - 1):
        big[at:at + len(CODE)] = CODE
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "image.bin").write_bytes(big)
    (tmp_path / "tree" / "small.bin").write_bytes(rng.randbytes(5000) + CODE)
    db = str(tmp_path / "c.db")
    r = corpus_cli("scan", "--db", db, "-w", "3", "--piece-size", "8M", "--no-progress",
                   str(tmp_path / "tree"))
    assert r.returncode == 0, r.stderr
    for name in ("image.bin", "small.bin"):
        path = str(tmp_path / "tree" / name)
        assert runs_in(db, path) == vm_scan_runs(path), name
    assert len(runs_in(db, str(tmp_path / "tree" / "image.bin"))) == 5
    with sqlite3.connect(db) as c:
        hashes = dict(c.execute("SELECT path, sha256 FROM files"))
    # The SHA-256 of its 8 MiB leaves' SHA-256s, whatever the pieces: the
    # same digest from pieces of 16 MiB, on another number of workers.
    leaves = b"".join(hashlib.sha256(big[at:at + align]).digest()
                      for at in range(0, len(big), align))
    digest = f"pieces-{align}:{hashlib.sha256(leaves).hexdigest()}"
    assert hashes[str(tmp_path / "tree" / "image.bin")] == digest
    assert hashes[str(tmp_path / "tree" / "small.bin")] == \
        hashlib.sha256((tmp_path / "tree" / "small.bin").read_bytes()).hexdigest()
    other = str(tmp_path / "other.db")
    assert corpus_cli("scan", "--db", other, "-w", "2", "--piece-size", "16M", "--no-progress",
                      str(tmp_path / "tree")).returncode == 0
    with sqlite3.connect(other) as c:
        assert dict(c.execute("SELECT path, sha256 FROM files")) == hashes
    # A piece size that is no multiple of the library's alignment is misuse.
    bad = corpus_cli("scan", "--db", db, "--piece-size", "5M", str(tmp_path / "tree"))
    assert bad.returncode == 2 and "multiple of 8 MiB" in bad.stderr


def test_a_new_scan_takes_only_what_is_new_or_changed_and_prunes_when_asked(tmp_path):
    names = corpus(tmp_path / "tree", files=9)
    db = str(tmp_path / "c.db")
    first = corpus_cli("scan", "--db", db, "-w", "1", str(tmp_path / "tree"))
    assert first.returncode == 0, first.stderr
    again = corpus_cli("scan", "--db", db, "-w", "1", str(tmp_path / "tree"))
    assert "0 files scanned" in again.stderr and "10 unchanged" in again.stderr, again.stderr
    with open(names[1], "ab") as f:  # changed: size and time
        f.write(CODE)
    (tmp_path / "tree" / "new.bin").write_bytes(b"\xff" * 100 + CODE)
    os.unlink(names[2])
    third = corpus_cli("scan", "--db", db, "-w", "1", str(tmp_path / "tree"))
    assert "2 files scanned" in third.stderr, third.stderr
    assert runs_in(db, names[1]) and runs_in(db, str(tmp_path / "tree" / "new.bin"))
    assert names[2] in files_in(db)  # gone, but kept without --prune
    # Little to do: scanned in the client, no cluster started.
    (tmp_path / "tree" / "newer.bin").write_bytes(b"\x00" * 100 + CODE)
    pruned = corpus_cli("scan", "--db", db, "--prune", str(tmp_path / "tree"))
    assert "1 files scanned" in pruned.stderr, pruned.stderr
    assert runs_in(db, str(tmp_path / "tree" / "newer.bin"))
    assert "1 forgotten" in pruned.stderr, pruned.stderr
    assert names[2] not in files_in(db)
    # Recorded by their absolute names from a relative root, and pruned so.
    absolute = str(tmp_path / "absolute.db")
    assert corpus_cli("scan", "--db", absolute, "--absolute", "tree",
                      cwd=tmp_path).returncode == 0
    os.unlink(names[3])
    pruned = corpus_cli("scan", "--db", absolute, "--absolute", "--prune", "tree", cwd=tmp_path)
    assert "1 forgotten" in pruned.stderr, pruned.stderr
    assert sorted(files_in(absolute)) == sorted(set(names + [
        str(tmp_path / "tree" / n) for n in ("new.bin", "newer.bin")]) - set(names[2:4]))


def test_a_same_size_rewrite_with_a_new_time_is_scanned_again(tmp_path):
    # What a file is known by is its size and modification time: a rewrite
    # in place that keeps the size (code moved within a dump, say) is a new
    # file when its time moves, and the same one when it is set back.
    tree = tmp_path / "tree"
    tree.mkdir()
    path = tree / "dump.bin"
    path.write_bytes(b"\xff" * 100 + CODE + b"\xff" * 300)
    db = str(tmp_path / "c.db")
    assert corpus_cli("scan", "--db", db, "-w", "1", str(tree)).returncode == 0
    first = runs_in(db, str(path))
    assert [r[0] for r in first] == [100]
    st = path.stat()
    path.write_bytes(b"\xff" * 300 + CODE + b"\xff" * 100)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    again = corpus_cli("scan", "--db", db, "-w", "1", str(tree))
    assert "1 files scanned" in again.stderr, again.stderr
    assert runs_in(db, str(path)) == vm_scan_runs(str(path))
    assert [r[0] for r in runs_in(db, str(path))] == [300]
    # The same size and the time it was scanned at: unchanged, not read.
    path.write_bytes(b"\xff" * 200 + CODE + b"\xff" * 200)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    same = corpus_cli("scan", "--db", db, "-w", "1", str(tree))
    assert "0 files scanned" in same.stderr and "1 unchanged" in same.stderr, same.stderr


def test_the_documented_copies_query_counts_copies(tmp_path):
    # doc/tools.md's query for the same code in several files: three copies
    # of a file with two runs are three copies, not six.
    doc = (pathlib.Path(__file__).parents[2] / "doc" / "tools.md").read_text()
    query = re.search(r'sqlite3 samples\.db "(SELECT sha256[^"]*)"', doc).group(1)
    tree = tmp_path / "tree"
    tree.mkdir()
    data = b"\xff" * 64 + CODE + b"\xff" * 64 + CODE
    for name in ("a.bin", "b.bin", "c.bin"):
        (tree / name).write_bytes(data)
    (tree / "other.bin").write_bytes(b"\xfe" * 64 + CODE)
    db = str(tmp_path / "c.db")
    assert corpus_cli("scan", "--db", db, "-w", "1", str(tree)).returncode == 0
    assert len(runs_in(db, str(tree / "a.bin"))) == 2
    with sqlite3.connect(db) as c:
        rows = c.execute(query).fetchall()
    assert [(n) for _, n in rows] == [3], rows


def test_files_that_cannot_be_read_are_recorded_and_the_status_says_so(tmp_path):
    names = corpus(tmp_path / "tree", files=3)
    listed = tmp_path / "list"
    listed.write_bytes(b"\0".join(os.fsencode(n) for n in
                                  [names[0], names[1], str(tmp_path / "tree" / "sub"),
                                   "/nonexistent/x"]))
    db = str(tmp_path / "c.db")
    # On a cluster, and in the client alone (little work, no -w: no cluster).
    for where, workers in (("cluster", ["-w", "1"]), ("client", [])):
        db = str(tmp_path / f"{where}.db")
        r = corpus_cli("scan", "--db", db, *workers, "--files-from", str(listed))
        assert r.returncode == 1, where
        assert "/nonexistent/x: No such file or directory" in r.stderr, where
        files = files_in(db)
        assert files["/nonexistent/x"][0] == "error", where
        assert files[names[0]][0] == "scanned", where
        assert files[names[1]][1] > 0, where  # f000.bin holds code
        if VM_SCAN:
            for name in (n for n in names if n in files):
                assert runs_in(db, name) == vm_scan_runs(name), (where, name)
    assert corpus_cli("scan", "--db", db).returncode == 2  # no path
    assert corpus_cli("frobnicate").returncode == 2
    assert corpus_cli("show", "--db", db, "/not/there").returncode == 1


@needs_vm_scan
def _holders(path):
    """The processes that have `path` open, other than this one."""
    held = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                    held.append(int(pid))
                    break
            except OSError:
                pass
    return held


def test_a_worker_killed_mid_file_loses_nothing(tmp_path):
    names = corpus(tmp_path / "tree", files=12)
    # A file large enough that its worker is caught with it open.
    big = tmp_path / "tree" / "big.bin"
    big.write_bytes(random.Random(3).randbytes(150 << 20) + CODE)
    names = sorted(names + [str(big)])
    db = str(tmp_path / "c.db")
    args = [sys.executable, "-m", "vm_listing.corpus", "scan", *SAME_CHECK, "--db", db, "-w", "2",
            "--no-progress", str(tmp_path / "tree")]
    scan = subprocess.Popen(args, stderr=subprocess.PIPE, text=True)
    killed = None
    deadline = time.monotonic() + 120
    while killed is None and scan.poll() is None and time.monotonic() < deadline:
        for pid in _holders(str(big)):
            os.kill(pid, signal.SIGKILL)  # the worker, in the middle of the file
            killed = pid
            break
        time.sleep(0.002)
    _, err = scan.communicate(timeout=300)
    assert killed is not None, "no worker was seen with the file open"
    assert scan.returncode == 0, err
    files = files_in(db)
    assert len(files) == len(names)
    for name in names:
        assert files[name][0] == "scanned", name
        assert runs_in(db, name) == vm_scan_runs(name), name


@needs_vm_scan
def test_a_killed_scan_resumes_without_scanning_a_file_twice_or_missing_one(tmp_path):
    names = corpus(tmp_path / "tree", files=300, seed=5)
    db = str(tmp_path / "c.db")
    # Killed, with its workers, once the first few files are recorded: a
    # kill from outside at a moment chosen by a clock could come after the
    # last batch.
    hook = ("import os, signal\nfrom vm_listing import corpus\nfrom vm_listing.corpus import db\n"
            "recording = db.Database.record\n"
            "def record(self, results, *args, **kwargs):\n"
            "    recording(self, list(results)[:5], *args, **kwargs)\n"
            "    os.killpg(0, signal.SIGKILL)\n"
            "db.Database.record = record\n")
    main = "import sys\nsys.exit(corpus.main(sys.argv[1:]))\n"
    scan = subprocess.Popen([sys.executable, "-c", hook + main, "scan", *SAME_CHECK,
                             "--db", db, "-w", "1", str(tmp_path / "tree")],
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        scan.wait(timeout=120)
    finally:
        if scan.poll() is None:
            os.killpg(scan.pid, signal.SIGKILL)
    assert scan.returncode == -signal.SIGKILL
    with sqlite3.connect(db) as c:
        assert c.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        before = c.execute("SELECT count(*) FROM files").fetchone()[0]
    assert 0 < before < len(names)
    r = corpus_cli("scan", "--db", db, "-w", "2", str(tmp_path / "tree"))
    assert r.returncode == 0, r.stderr
    assert f"{len(names) - before} files scanned" in r.stderr, r.stderr
    files = files_in(db)
    assert sorted(files) == names
    for name in names[::7]:
        assert runs_in(db, name) == vm_scan_runs(name), name


def in_client(hook, *args, env=None, timeout=60):
    """vm_corpus run with `hook` (Python run first, that patches the module
    to make a fault happen at a chosen moment), in the client alone."""
    main = "import sys\nfrom vm_listing import corpus\nsys.exit(corpus.main(sys.argv[1:]))\n"
    return subprocess.run([sys.executable, "-c", hook + main, *args], capture_output=True,
                          text=True, env=env, timeout=timeout)


# The file shrinks once the scan has it: a map of it would kill the scan.
SHRINKS = """
import os, vm_listing
feeding = vm_listing.Scanner.feed
def feed(self, data):
    os.truncate(os.environ["SHRINKS"], 4096)
    return feeding(self, data)
vm_listing.Scanner.feed = feed
"""

# The path is swapped for a FIFO between the scan's look at it and its open.
SWAPPED = """
import os, stat, sys
looking = os.stat
def swapping(path, *args, **options):
    st = looking(path, *args, **options)
    if sys._getframe(1).f_code.co_name == "scan_file" and stat.S_ISREG(st.st_mode) \\
            and path == os.fsencode(os.environ["SWAPPED"]):
        os.unlink(path)
        os.mkfifo(path)
    return st
os.stat = swapping
"""


def test_a_file_that_shrinks_or_turns_into_a_fifo_while_scanned_ends_with_a_message(tmp_path):
    (tmp_path / "tree").mkdir()
    victim = tmp_path / "tree" / "victim.bin"
    for hook, variable, status, recorded, why in (
            (SHRINKS, "SHRINKS", 1, "changed", "changed while scanned"),
            (SWAPPED, "SWAPPED", 0, "skipped", "skipped, not a regular file")):
        if victim.exists():
            victim.unlink()
        victim.write_bytes(random.Random(2).randbytes(1 << 20) + CODE)
        db = str(tmp_path / f"{variable}.db")
        r = in_client(hook, "scan", *SAME_CHECK, "--db", db, "--no-progress",
                      str(tmp_path / "tree"), env={**os.environ, variable: str(victim)})
        assert r.returncode == status, (variable, r.returncode, r.stderr)
        assert f"victim.bin: {why}" in r.stderr, r.stderr
        assert files_in(db)[str(victim)][0] == recorded, variable
    assert stat.S_ISFIFO(os.stat(victim).st_mode)  # the swap did happen


@needs_vm_scan
def test_a_file_whose_size_says_0_but_that_has_content_is_read_to_its_end(tmp_path):
    # A process's command line, in /proc: size 0, its arguments back to back.
    holder = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)",
                               *CODE.split(b"\0")])
    try:
        cmdline = f"/proc/{holder.pid}/cmdline"
        assert os.stat(cmdline).st_size == 0
        db = str(tmp_path / "c.db")
        for _ in range(2):  # its size tells nothing: scanned again each time
            r = corpus_cli("scan", "--db", db, "--no-progress", cmdline)
            assert r.returncode == 0, r.stderr
            assert "1 files scanned" in r.stderr, r.stderr
        assert files_in(db)[cmdline] == ("scanned", 1)
        assert runs_in(db, cmdline) == vm_scan_runs(cmdline)
        with sqlite3.connect(db) as c:
            assert c.execute("SELECT size FROM files").fetchone()[0] == \
                len(open(cmdline, "rb").read())
    finally:
        holder.kill()
        holder.wait()


def test_links_followed_take_each_directory_and_file_once(tmp_path):
    names = corpus(tmp_path / "tree", files=6)
    tree = tmp_path / "tree"
    os.symlink("..", tree / "sub" / "up")  # two ways back up: once walked endless
    os.symlink("../..", tree / "sub" / "deeper" / "top")
    os.symlink("f000.bin", tree / "a-link.bin")  # before its file, which keeps its name
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "only.bin").write_bytes(CODE)
    os.symlink(tmp_path / "outside", tree / "sub" / "out")
    os.symlink(tmp_path / "outside" / "only.bin", tree / "also.bin")  # met first: its name
    os.symlink("nowhere", tree / "dangling")
    db = str(tmp_path / "c.db")
    r = corpus_cli("scan", "--db", db, "--no-progress", "--follow-links", str(tree), timeout=120)
    assert r.returncode == 1, r.stderr  # the dangling link
    reached = sorted(names + [str(tree / "also.bin"), str(tree / "dangling")])
    assert sorted(files_in(db)) == reached, r.stderr
    assert files_in(db)[str(tree / "dangling")][0] == "error"
    assert "sub/up: a link to a directory walked already" in r.stderr
    assert "a-link.bin: a link to a file taken already" in r.stderr
    assert "sub/out/only.bin: a file taken already" in r.stderr
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT count(*) FROM runs").fetchone()[0] == 3


def test_a_file_has_one_key_however_its_path_is_spelt(tmp_path):
    work = tmp_path / "work"
    (work / "c1" / "d").mkdir(parents=True)
    for name in ("x", "d/y"):
        (work / "c1" / name).write_bytes(b"\x11" * 100 + CODE)
    db = str(tmp_path / "c.db")
    r = corpus_cli("scan", "--db", db, "./c1", "c1//", "c1/./d/y", cwd=work)
    assert r.returncode == 0, r.stderr
    assert "2 files scanned" in r.stderr, r.stderr
    assert sorted(files_in(db)) == ["c1/d/y", "c1/x"]
    again = corpus_cli("scan", "--db", db, "c1/", cwd=work)
    assert "0 files scanned" in again.stderr and "2 unchanged" in again.stderr, again.stderr
    report = corpus_cli("report", "--db", db, cwd=work)
    assert sorted(line.split()[0] for line in report.stdout.splitlines()) == ["c1/d/y", "c1/x"]
    assert corpus_cli("show", "--db", db, "./c1//x", cwd=work).stdout.startswith("0x00000064")
    # Under ".", the walk's paths are spelt without "./", and --prune still
    # knows them for its own.
    (work / "c1" / "d" / "y").unlink()
    pruned = corpus_cli("scan", "--db", db, "--prune", ".", cwd=work)
    assert "1 forgotten" in pruned.stderr, pruned.stderr
    assert sorted(files_in(db)) == ["c1/x"]


def test_a_database_of_schema_1_goes_on_with_its_paths_in_one_spelling(tmp_path):
    (tmp_path / "c1").mkdir()
    for name in ("x", "y", "z"):
        (tmp_path / "c1" / name).write_bytes(b"\x11" * 100 + CODE)
    db = str(tmp_path / "c.db")
    assert corpus_cli("scan", "--db", db, "c1", cwd=tmp_path).returncode == 0
    # As schema 1 left it: paths as they were given, one file in two rows.
    with sqlite3.connect(db) as c:
        c.execute("PRAGMA foreign_keys = ON")
        c.execute("UPDATE meta SET value = '1' WHERE key = 'schema'")
        c.execute("UPDATE files SET path = './c1/y', path_bytes = CAST('./c1/y' AS BLOB)"
                  " WHERE path = 'c1/y'")
        c.execute("INSERT INTO files (path, path_bytes, size, mtime_ns, sha256, status, error,"
                  " min_records, min_score, x86_check, scanned_at) SELECT './c1/x',"
                  " CAST('./c1/x' AS BLOB), size, mtime_ns, sha256, status, error, min_records,"
                  " min_score, x86_check, '2000-01-01T00:00:00Z' FROM files WHERE path = 'c1/x'")
        c.execute("INSERT INTO runs SELECT (SELECT id FROM files WHERE path = './c1/x'), offset,"
                  " records, native_records, score FROM runs WHERE file_id ="
                  " (SELECT id FROM files WHERE path = 'c1/x')")
    r = corpus_cli("scan", "--db", db, "./c1", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "0 files scanned" in r.stderr and "3 unchanged" in r.stderr, r.stderr
    assert files_in(db) == {"c1/x": ("scanned", 1), "c1/y": ("scanned", 1),
                            "c1/z": ("scanned", 1)}
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT value FROM meta WHERE key = 'schema'").fetchone() == ("2",)
        assert c.execute("SELECT count(*) FROM runs").fetchone() == (3,)
        assert c.execute("SELECT count(*) FROM files WHERE path != CAST(path_bytes AS TEXT)"
                         ).fetchone() == (0,)


def vm_scan_name(name):
    """How vm_scan shows a file's name: in its header, with another file."""
    out = subprocess.run([VM_SCAN, name, os.devnull], capture_output=True, check=True).stdout
    return out.split(b"\n")[0].removeprefix(b"==> ").removesuffix(b" <==")


@needs_vm_scan
def test_report_and_messages_show_names_as_vm_scan_does_and_offsets_after_0x(tmp_path):
    (tmp_path / "tree").mkdir()
    tree = os.fsencode(tmp_path / "tree")
    names = [b"plain.bin", b"line\nend.bin", b"byte\xffff.bin", b"tab\tquote'back\\.bin",
             b"\x1b[31mred.bin", b"\xc3\xa9t\xc3\xa9.bin"]
    for name in names:
        with open(tree + b"/" + name, "wb") as f:
            f.write(b"\x11" * 100 + CODE)
    db = str(tmp_path / "c.db")
    assert corpus_cli("scan", "--db", db, "--no-progress", str(tmp_path / "tree")).returncode == 0
    with sqlite3.connect(db) as c:  # one run far in, as in a dump over 4 GiB
        c.execute("UPDATE runs SET offset = 0x1234567e0 WHERE file_id ="
                  " (SELECT id FROM files WHERE path_bytes = ?)", (tree + b"/plain.bin",))
    report = subprocess.run([sys.executable, "-m", "vm_listing.corpus", "report", "--db", db],
                            capture_output=True, check=True).stdout
    lines = report.split(b"\n")
    assert lines.pop() == b"" and len(lines) == len(names)
    shown = {}
    for line in lines:
        name, _, rest = line.rpartition(b"  0x")
        shown[name] = rest.split(b"  ")[0]
    line_for = {vm_scan_name(tree + b"/" + name): name for name in names}
    assert sorted(shown) == sorted(line_for)
    for quoted, name in line_for.items():
        assert shown[quoted] == (b"1234567e0" if name == b"plain.bin" else b"00000064"), quoted
    # JSON: the file as vm_scan --json writes it, the offset a number.
    listed = corpus_cli("report", "--db", db, "--json").stdout.splitlines()
    alone = subprocess.run([VM_SCAN, "--json", *(tree + b"/" + n for n in names)],
                           capture_output=True, text=True).stdout.splitlines()
    assert sorted(json.loads(line)["file"] for line in listed) == \
        sorted(json.loads(line)["file"] for line in alone)
    assert {json.loads(line)["offset"] for line in listed} == {100, 0x1234567e0}
    shown = corpus_cli("show", "--db", db, str(tmp_path / "tree" / "plain.bin")).stdout
    assert shown.startswith("0x1234567e0  36 records  score "), shown
    # A scan's messages name a file as vm_scan does too.
    odd = tree + b"/fifo\n\xff"
    open(odd, "wb").close()
    quoted = vm_scan_name(odd)
    os.unlink(odd)
    os.mkfifo(odd)
    r = subprocess.run([sys.executable, "-m", "vm_listing.corpus", "scan", *SAME_CHECK, "--db", db,
                        "--no-progress", str(tmp_path / "tree")], capture_output=True, timeout=300)
    assert r.stderr.startswith(b"vm_corpus: " + quoted + b": skipped, not a regular file\n"), \
        r.stderr
    r = subprocess.run([sys.executable, "-m", "vm_listing.corpus", "show", "--db", db, odd],
                       capture_output=True, timeout=300)
    assert r.returncode == 1
    assert r.stderr == b"vm_corpus: " + quoted + b": skipped: not a regular file\n"


# Clusters that fail, and what cannot be used: each ends, in time, with a
# message and a status, never a traceback.

# vm_corpus as the installed program runs it: the module imported, not
# run as __main__ (the tasks go to the workers by name).
LAUNCHER = ["-c", "import sys; from vm_listing.corpus import main; sys.exit(main())"]


def started(*args, env=None):
    """vm_corpus running, in a process group of its own with its cluster."""
    return subprocess.Popen([sys.executable, *LAUNCHER, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)


def ended(process, timeout=120):
    """What a vm_corpus started said on standard error, once it ends; it is
    killed, with its cluster, if it does not end in time."""
    try:
        process.stdout_text, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    return err


def vm_corpus(*args, env=None, timeout=120):
    process = started(*args, env=env)
    err = ended(process, timeout)
    return subprocess.CompletedProcess(process.args, process.returncode, process.stdout_text, err)


def said_plainly(stderr):
    """Messages of the tool's own, a few, none of Dask's."""
    assert "Traceback" not in stderr and "distributed." not in stderr, stderr
    assert all(line.startswith("vm_corpus: ") for line in stderr.splitlines()), stderr


def small_files(path, count, size=2000):
    path.mkdir()
    rng = random.Random(count)
    for i in range(count):
        (path / f"f{i:05d}.bin").write_bytes(rng.randbytes(size))


def recorded(db):
    with sqlite3.connect(db) as c:
        return c.execute("SELECT count(*) FROM files WHERE status = 'scanned'").fetchone()[0]


@contextlib.contextmanager
def scheduler(tmp_path):
    """A Dask scheduler in a process of its own, on the loopback: its
    address and process."""
    file = tmp_path / "scheduler.json"
    process = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
         "--port", "0", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
         "--scheduler-file", str(file)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        address = None
        while address is None:
            assert time.monotonic() < deadline and process.poll() is None, "no scheduler"
            try:
                address = json.loads(file.read_text())["address"]
            except (OSError, ValueError, KeyError):
                time.sleep(0.05)
        yield address, process
    finally:
        process.kill()
        process.wait()


def worker(address, tmp_path, pythonpath):
    """A Dask worker process of the scheduler at `address`, which imports
    vm_listing from `pythonpath` (None: from nowhere), registered."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    process = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_worker", address, "--no-nanny",
         "--nthreads", "1", "--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0",
         "--local-directory", str(tmp_path / "workers")], env=env, cwd=tmp_path,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    from distributed import Client
    with Client(address, timeout=30) as client:
        client.wait_for_workers(1, timeout=60)
    return process


def another_build(tmp_path):
    """This module as another build has it: its results in other words."""
    copy = tmp_path / "other"
    shutil.copytree(os.path.dirname(vm_listing.__file__), copy / "vm_listing")
    result_py = copy / "vm_listing" / "corpus" / "result.py"
    result_py.write_text(result_py.read_text().replace('SCANNED = "scanned"', 'SCANNED = "done"'))
    return str(copy)


MODULE_PATH = os.path.dirname(os.path.dirname(vm_listing.__file__))


@pytest.mark.parametrize("workers, said", [
    ([], r"no worker for \d+ s"),
    ([None], r"worker tcp://127\.0\.0\.1:\d+ cannot import vm_listing \(No module named .+\)"),
    ([another_build], r"worker tcp://127\.0\.0\.1:\d+ is another build, vm_listing .+ not "
                      r"vm_listing .+ \(code [0-9a-f]+\)"),
], ids=["no worker", "cannot import the module", "another build"])
def test_a_cluster_that_cannot_scan_ends_the_scan_and_says_why(tmp_path, workers, said):
    small_files(tmp_path / "tree", 40)
    db = str(tmp_path / "c.db")
    with scheduler(tmp_path) as (address, _):
        serving = [worker(address, tmp_path, path(tmp_path) if callable(path) else path)
                   for path in workers]
        try:
            r = vm_corpus("scan", "--db", db, "--scheduler", address, "--no-progress",
                          str(tmp_path / "tree"))
        finally:
            for process in serving:
                process.kill()
                process.wait()
    assert r.returncode == 1, r.stderr
    assert re.search(rf"^vm_corpus: {address}: {said}, 40 files not scanned$", r.stderr,
                     re.M), r.stderr
    assert "vm_corpus: 0 files scanned" in r.stderr
    said_plainly(r.stderr)
    assert recorded(db) == 0


def test_a_scheduler_that_goes_away_ends_the_scan_with_what_was_recorded(tmp_path):
    small_files(tmp_path / "tree", 4000)
    db = str(tmp_path / "c.db")
    with scheduler(tmp_path) as (address, process):
        serving = worker(address, tmp_path, MODULE_PATH)
        try:
            scan = started("scan", "--db", db, "--scheduler", address, "--no-progress",
                           str(tmp_path / "tree"))
            deadline = time.monotonic() + 60
            while scan.poll() is None and time.monotonic() < deadline:
                try:
                    if recorded(db) >= 50:
                        break
                except sqlite3.Error:
                    pass
                time.sleep(0.01)
            process.kill()  # the scheduler, mid-scan
            err = ended(scan)
        finally:
            serving.kill()
            serving.wait()
    done = recorded(db)
    assert 50 <= done < 4000
    assert scan.returncode == 1, err
    assert f"vm_corpus: {address}: the scheduler went away, {4000 - done} files not scanned\n" \
        in err, err
    assert f"vm_corpus: {done} files scanned" in err, err
    said_plainly(err)


@pytest.mark.parametrize("first", ["scanning", "scanned"])
def test_a_file_whose_workers_keep_dying_is_named_and_the_rest_recorded(tmp_path, first):
    (tmp_path / "tmp").mkdir()
    small_files(tmp_path / "tree", 30)
    big = tmp_path / "tree" / "big.bin"
    big.write_bytes(random.Random(3).randbytes(150 << 20))
    # The cluster's own temporary folder, in the test's.
    env = dict(os.environ, TMPDIR=str(tmp_path / "tmp"))
    # Each worker that takes the file is killed; or the first once it has
    # scanned it, before the client has its result, and then each that
    # scans it again (a wait for ever, in one run of two, when the client
    # waited for that result). Three runs: a worker missed has the file
    # scanned, a run that must still end plainly.
    failed_for_good = None  # a database of a run in which the file failed for good
    for run in range(3):
        db = str(tmp_path / f"c{run}.db")
        scan = started("scan", *SAME_CHECK, "--db", db, "-w", "2", "--no-progress",
                       str(tmp_path / "tree"), env=env)
        killed = set()
        holder = None
        deadline = time.monotonic() + 120
        while scan.poll() is None and time.monotonic() < deadline:
            holding = set(_holders(str(big)))
            if first == "scanned" and not killed:
                if holding:
                    holder = min(holding)
                elif holder is not None:
                    with contextlib.suppress(ProcessLookupError):  # it may have ended
                        os.kill(holder, signal.SIGKILL)  # the file scanned, its result not taken
                    killed.add(holder)
            else:
                for pid in holding - killed:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
                    killed.add(pid)
            time.sleep(0.0005)
        err = ended(scan, timeout=60)
        said_plainly(err)
        files = files_in(db)
        assert recorded(db) == len(files) and len(files) >= 20, err  # the rest, or most: a
        assert os.listdir(tmp_path / "tmp") == []  # task of them may have been the file's
        if scan.returncode == 0:  # a worker missed
            assert files[str(big)][0] == "scanned", err
            continue
        assert len(killed) >= 3, err  # a worker for each of its attempts
        assert scan.returncode == 1, err
        assert f"vm_corpus: {big}: not scanned: the workers scanning it died\n" in err, err
        assert str(big) not in files
        failed_for_good = db
    # A worker killed once it has sent its result loses nothing here.
    if first == "scanned" and failed_for_good is None:
        return
    assert failed_for_good
    # Not recorded, the file is taken again by the next scan.
    again = vm_corpus("scan", *SAME_CHECK, "--db", failed_for_good, "-w", "1", "--no-progress",
                      str(tmp_path / "tree"), env=env)
    assert again.returncode == 0, again.stderr
    assert files_in(failed_for_good)[str(big)][0] == "scanned"


def _listening(pids):
    """The local addresses that these processes listen on (TCP)."""
    sockets = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    sockets.add(target[8:-1])
        except OSError:
            pass
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in list(f)[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in sockets:  # LISTEN
                    found.add(fields[1].split(":")[0])
    return found


def _tree(pid):
    """A process and all its descendants."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        found.append(todo.pop())
        todo += children.get(found[-1], [])
    return found


def test_a_scan_on_this_machine_listens_on_nothing(tmp_path):
    # Its workers are the client's own children, on pipes: no port is open
    # to anyone else on the machine, loopback or not.
    corpus(tmp_path / "tree", files=300)
    scan = started("scan", "--db", str(tmp_path / "c.db"), "-w", "2", "--no-progress",
                   str(tmp_path / "tree"))
    addresses = set()
    deadline = time.monotonic() + 120
    while scan.poll() is None and time.monotonic() < deadline:
        addresses |= _listening(_tree(scan.pid))
        time.sleep(0.002)
    err = ended(scan)
    assert scan.returncode == 0, err
    assert addresses == set(), addresses
    said_plainly(err)


@pytest.mark.parametrize("args, when", [
    (["-w", "1"], "scanning"), ([], "scanning"), (["-w", "4"], "starting")],
    ids=["cluster", "client", "cluster starting"])
def test_an_interrupted_scan_stops_and_says_what_is_not_scanned(tmp_path, args, when):
    small_files(tmp_path / "tree", 1000, size=200 << 10)
    (tmp_path / "tmp").mkdir()
    db = str(tmp_path / "c.db")
    scan = started("scan", "--db", db, *args, "--no-progress", str(tmp_path / "tree"),
                   env=dict(os.environ, TMPDIR=str(tmp_path / "tmp")))
    deadline = time.monotonic() + 60
    while scan.poll() is None and time.monotonic() < deadline:
        try:
            if when == "starting" and len(_tree(scan.pid)) > 1:  # its first worker process
                break
            if when == "scanning" and recorded(db) >= 20:
                break
        except sqlite3.Error:
            pass
        time.sleep(0.005)
    scan.send_signal(signal.SIGINT)  # to the client alone
    err = ended(scan, timeout=60)
    assert scan.returncode == 130, err
    said_plainly(err)
    done = recorded(db)
    assert done < 1000, err
    if args and when == "scanning":  # on a cluster, what is recorded is said
        assert f"vm_corpus: interrupted, {1000 - done} files not scanned\n" in err, err
        assert f"vm_corpus: {done} files scanned" in err, err
    else:
        assert "vm_corpus: interrupted" in err, err
    assert os.listdir(tmp_path / "tmp") == []  # the cluster closed


def _closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_what_cannot_be_used_is_refused_with_a_message_and_a_status(tmp_path):
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a.bin").write_bytes(CODE)
    tree = str(tmp_path / "tree")
    db = str(tmp_path / "c.db")
    missing = str(tmp_path / "missing.db")
    newer = tmp_path / "newer.db"
    with sqlite3.connect(newer) as c:
        c.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
        c.execute("INSERT INTO meta VALUES ('schema', '3')")
    others = tmp_path / "others.db"
    with sqlite3.connect(others) as c:
        c.execute("CREATE TABLE notes (text TEXT)")
    kept = {path: path.read_bytes() for path in (newer, others)}
    no_dask = tmp_path / "no_dask" / "distributed"
    no_dask.mkdir(parents=True)
    (no_dask / "__init__.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'distributed'\", name='distributed')\n")
    without_dask = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(no_dask.parent), os.environ.get("PYTHONPATH", "")]))
    quick = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="3s")
    unreachable = f"tcp://127.0.0.1:{_closed_port()}"
    cases = [  # arguments, environment, status, message
        (["scan", "--db", db, "-w", "-1", tree], None, 2, "-w must be 1 or more"),
        (["scan", "--db", db, "-w", "0", tree], None, 2, "-w must be 1 or more"),
        (["scan", "--db", db, "--scheduler", "not-an-address", tree], None, 2,
         "--scheduler 'not-an-address': "),
        (["scan", "--db", db, "--scheduler", unreachable, tree], quick, 1,
         f"{unreachable}: cannot connect: "),
        (["report", "--db", missing], None, 1,
         f"{missing}: no such database (vm_corpus scan makes it)"),
        (["show", "--db", missing, "x"], None, 1, f"{missing}: no such database"),
        (["scan", "--db", str(newer), tree], None, 1,
         f"{newer}: a database of schema 3; this vm_corpus reads schema 2"),
        (["report", "--db", str(newer)], None, 1, f"{newer}: a database of schema 3"),
        (["show", "--db", str(newer), "x"], None, 1, f"{newer}: a database of schema 3"),
        (["scan", "--db", str(others), tree], None, 1, f"{others}: not a vm_corpus database"),
        (["report", "--db", str(others)], None, 1, f"{others}: not a vm_corpus database"),
        (["scan", "--db", db, "--scheduler", unreachable, tree], without_dask, 1,
         "a cluster needs Dask's distributed (No module named 'distributed'): install "
         "python3-distributed"),
    ]
    for args, env, status, message in cases:
        r = vm_corpus(*args, env=env, timeout=60)
        assert r.returncode == status, (args, r.stderr)
        assert r.stderr.startswith(f"vm_corpus: {message}"), (args, r.stderr)
        assert ("Try 'vm_corpus --help'" in r.stderr) == (status == 2), (args, r.stderr)
        assert "write error" not in r.stderr and "Traceback" not in r.stderr, (args, r.stderr)
    for path, data in kept.items():  # another's database is left as it was
        assert path.read_bytes() == data and not os.path.exists(f"{path}-wal"), path
    # A database whose name holds "?" or "#" is read as the file it names.
    odd = str(tmp_path / "a?b#c.db")
    assert vm_corpus("scan", "--db", odd, tree, timeout=60).returncode == 0
    listed = vm_corpus("report", "--db", odd, timeout=60)
    assert listed.returncode == 0 and "a.bin" in listed.stdout, listed.stderr
    # Tables and no version (a scan killed as it began) are taken as a new database.
    begun = tmp_path / "begun.db"
    with sqlite3.connect(begun) as c:
        c.executescript(corpus_db.SCHEMA)
    r = vm_corpus("scan", "--db", str(begun), tree, timeout=60)
    assert r.returncode == 0 and recorded(begun) == 1, r.stderr
    # Every option has its help.
    for command in ("scan", "report", "show"):
        r = vm_corpus(command, "--help", timeout=60)
        assert r.returncode == 0
        options = r.stdout.split("options:\n", 1)[1].splitlines() + [""]
        option = r"  -[-\w]+( [A-Z]+)?(, -[-\w]+( [A-Z]+)?)*"
        bare = [line for line, after in zip(options, options[1:])  # no help, here or below
                if re.fullmatch(option, line) and not after.startswith("     ")]
        assert not bare, (command, bare)


# Each piece and each file takes a while: long enough for a progress line.
SLOW = """
import time, vm_listing
piece, scan = vm_listing.scan_piece, vm_listing.scan
def slow_piece(*args, **options):
    time.sleep(0.3)
    return piece(*args, **options)
def slow_scan(*args, **options):
    time.sleep(0.002)
    return scan(*args, **options)
vm_listing.scan_piece, vm_listing.scan = slow_piece, slow_scan
"""


def on_a_terminal(hook, *args):
    """vm_corpus run with `hook` and its standard error a terminal: what it
    wrote there, and its status."""
    import pty
    main = "import sys\nfrom vm_listing import corpus\nsys.exit(corpus.main(sys.argv[1:]))\n"
    ours, theirs = pty.openpty()
    scan = subprocess.Popen([sys.executable, "-c", hook + main, *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=theirs)
    os.close(theirs)
    said = b""
    while True:
        try:
            got = os.read(ours, 1 << 16)
        except OSError:  # the terminal's other end closed
            break
        if not got:
            break
        said += got
    os.close(ours)
    return said.decode(), scan.wait(timeout=120)


@pytest.mark.parametrize("what", ["one large file", "many files"])
def test_progress_says_how_far_the_scan_is_as_it_goes(tmp_path, what):
    tree = tmp_path / "tree"
    if what == "one large file":  # its pieces on two workers, counted as they are read
        tree.mkdir()
        (tree / "image.bin").write_bytes(random.Random(4).randbytes(64 << 20))
        args = ["-w", "2", "--piece-size", "8M"]
    else:
        small_files(tree, 1500)
        args = ["-w", "3"]
    said, status = on_a_terminal(SLOW, "scan", *SAME_CHECK, "--db", str(tmp_path / "c.db"),
                                 *args, str(tree))
    assert status == 0, said
    lines = [line.replace("\x1b[K", "").strip() for line in said.split("\r")]
    lines = [line for line in lines if line]
    shown = [re.match(r"vm_corpus: (\d+)/(\d+) files, ([\d.]+) (\w+) of ([\d.]+ \w+), "
                      r"[\d.]+ \w+/s, \d+ runs(, [^,]+ left)?", line) for line in lines[:-1]]
    assert shown and all(shown), lines
    total = "64.0 MiB" if what == "one large file" else shown[0].group(5)
    assert {m.group(5) for m in shown} == {total}, lines
    files = [int(m.group(1)) for m in shown]
    assert files == sorted(files) and {int(m.group(2)) for m in shown} == {
        1 if what == "one large file" else 1500}, lines
    assert lines[-1].startswith("vm_corpus: ") and "files scanned" in lines[-1], lines
    if what == "one large file":  # bytes shown before the file is done
        assert any(m.group(1) == "0" and float(m.group(3)) > 0 for m in shown), lines
        assert any("image.bin: " in line and " of 8 pieces" in line for line in lines), lines


@needs_vm_scan
def test_a_cluster_started_apart_finds_what_vm_scan_finds_under_the_names_given(tmp_path):
    # Relative names, from a folder that is not the workers' own: the
    # workers read the files the client names, and the names stay as given.
    names = corpus(tmp_path / "here" / "tree", files=40, seed=9)
    (tmp_path / "here" / "tree" / "big.bin").write_bytes(
        random.Random(5).randbytes(20 << 20) + CODE)
    names.append(str(tmp_path / "here" / "tree" / "big.bin"))
    (tmp_path / "elsewhere").mkdir()
    with scheduler(tmp_path) as (address, _):
        workers = [worker(address, tmp_path / "elsewhere", MODULE_PATH) for _ in range(2)]
        try:
            db = str(tmp_path / "c.db")
            r = corpus_cli("scan", "--db", db, "--scheduler", address, "--piece-size", "8M",
                           "--no-progress", "tree", cwd=tmp_path / "here")
        finally:
            for process in workers:
                process.kill()
                process.wait()
    assert r.returncode == 0, r.stderr
    files = files_in(db)
    here = str(tmp_path / "here") + "/"
    assert sorted(files) == sorted(name[len(here):] for name in names)
    for name in names:
        assert runs_in(db, name[len(here):]) == vm_scan_runs(name), name
    said_plainly(r.stderr)
