"""Paths as vm_corpus keys, shows and quotes them, and errors as its
messages say them."""

from __future__ import annotations


class Misuse(Exception):
    """The command line is wrong: status 2."""


class Failure(Exception):
    """What was given cannot be used (a database of another schema, a
    cluster that cannot be reached): status 1, with its message."""

_ESCAPES = {ord("\n"): b"\\n", ord("\t"): b"\\t", ord("\r"): b"\\r", ord("\\"): b"\\\\",
            ord("'"): b"\\'"}


def shown(path: bytes) -> str:
    """A path as the database's `path` shows it."""
    return path.decode("utf-8", "backslashreplace")


def quoted(name: bytes) -> bytes:
    """A name as vm_scan shows it: as it is, unless it holds control
    characters (a line end, an escape), which would forge lines or drive
    the terminal; then quoted as a shell reads it back: $'a\\nb'."""
    if not any(b < 0x20 or b == 0x7f for b in name):
        return name
    out = bytearray(b"$'")
    for b in name:
        if b in _ESCAPES:
            out += _ESCAPES[b]
        elif b < 0x20 or b == 0x7f:
            out += b"\\x%02x" % b
        else:
            out.append(b)
    return bytes(out + b"'")


def named(path: bytes) -> str:
    """A path as messages show it, quoted as vm_scan quotes a name; its
    bytes beyond UTF-8 written as they are (progress.message)."""
    return quoted(path).decode("utf-8", "surrogateescape")


def why(error: Exception) -> str:
    """An error as its message says it: the system's words for an OSError."""
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)


def normal(path: bytes) -> bytes:
    """A path's one spelling, its key in the database: no empty or "." parts
    and no slash at the end, so that ./c1/x and c1//x are c1/x ("..", which
    a link can make lead elsewhere, is kept)."""
    parts = [part for part in path.split(b"/") if part not in (b"", b".")]
    if path.startswith(b"/"):
        return b"/" + b"/".join(parts)
    return b"/".join(parts) or b"."


def under(path: bytes, root: bytes) -> bool:
    """Whether `path` is `root` or below it (both in one spelling)."""
    root = root.rstrip(b"/") or b"/"
    if root == b".":  # every relative path that stays below
        return not path.startswith(b"/") and path != b".." and not path.startswith(b"../")
    return path == root or path.startswith(root if root.endswith(b"/") else root + b"/")
