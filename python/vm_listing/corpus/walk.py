"""The walk: the files below the paths given, each once."""

from __future__ import annotations

import os
import stat
from typing import Iterable, Iterator, List, Optional, Tuple

from .names import named


def _child(folder: bytes, name: bytes) -> bytes:
    """A folder's entry, in one spelling as the folder is."""
    if folder == b".":
        return name
    return folder + name if folder.endswith(b"/") else folder + b"/" + name


def walk(paths: Iterable[bytes], follow_links: bool,
         notes: List[str]) -> Iterator[Tuple[bytes, Optional[os.stat_result]]]:
    """The files below the paths, in order: a directory's entries sorted,
    symbolic links inside them not followed unless asked. Each directory is
    walked once (by device and inode), so that links or mounts leading back
    make no loop. Links followed are taken after everything else, and a
    file reached through one only if not reached before: a file is taken
    once, under its own name where the walk meets it. Each file comes with
    what stat says of it (None: it could not be looked at, which its scan
    records)."""
    folders: set = set()  # (device, inode) of the directories walked
    files: set = set()  # and of the files taken, when links are followed
    links: List[bytes] = []

    def first(st: os.stat_result, seen: set) -> bool:
        key = (st.st_dev, st.st_ino)
        if key in seen:
            return False
        seen.add(key)
        return True

    def tree(top: bytes, linked: bool) -> Iterator[Tuple[bytes, Optional[os.stat_result]]]:
        stack = [top]
        while stack:
            folder = stack.pop()
            try:
                entries = sorted(os.scandir(folder), key=lambda e: e.name)
            except OSError as error:
                notes.append(f"{named(folder)}: {error.strerror}")
                continue
            subfolders = []
            for entry in entries:
                path = _child(folder, entry.name)
                try:
                    if entry.is_symlink():
                        if follow_links:
                            links.append(path)
                        else:
                            notes.append(f"{named(path)}: a symbolic link, not followed")
                    elif entry.is_dir(follow_symlinks=False):
                        if first(entry.stat(follow_symlinks=False), folders):
                            subfolders.append(path)
                        else:
                            notes.append(f"{named(path)}: a directory walked already")
                    else:
                        st = entry.stat(follow_symlinks=False)
                        if not follow_links or first(st, files) or not linked:
                            yield path, st  # hard links are names of their own
                        else:
                            notes.append(f"{named(path)}: a file taken already")
                except OSError as error:
                    notes.append(f"{named(path)}: {error.strerror}")
            stack.extend(reversed(subfolders))

    for top in paths:
        try:
            st = os.stat(top)
        except OSError:
            yield top, None  # recorded with its error
            continue
        if not stat.S_ISDIR(st.st_mode):
            if follow_links:
                first(st, files)
            yield top, st
        elif first(st, folders):
            yield from tree(top, False)
        else:
            notes.append(f"{named(top)}: a directory walked already")
    for link in links:  # grows while the trees of links are walked
        try:
            st = os.stat(link)
        except OSError:
            yield link, None  # recorded with its error
            continue
        if stat.S_ISDIR(st.st_mode):
            if first(st, folders):
                yield from tree(link, True)
            else:
                notes.append(f"{named(link)}: a link to a directory walked already")
        elif first(st, files):
            yield link, st
        else:
            notes.append(f"{named(link)}: a link to a file taken already")


