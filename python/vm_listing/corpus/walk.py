"""The walk: the files below the paths given, each once."""

from __future__ import annotations

import os
import stat
from typing import Iterable, Iterator, List

from .names import named, normal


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
                notes.append(f"{named(folder)}: {error.strerror}")
                continue
            subfolders = []
            for entry in entries:
                path = normal(entry.path)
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
                    elif not follow_links or first(entry.stat(follow_symlinks=False), files) \
                            or not linked:  # hard links are names of their own
                        yield path
                    else:
                        notes.append(f"{named(path)}: a file taken already")
                except OSError as error:
                    notes.append(f"{named(path)}: {error.strerror}")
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
            notes.append(f"{named(top)}: a directory walked already")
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
                notes.append(f"{named(link)}: a link to a directory walked already")
        elif first(st, files):
            yield link
        else:
            notes.append(f"{named(link)}: a link to a file taken already")


