"""Finds and loads the shared library libvm_listing.so.1."""
import ctypes
import os
import sys
from typing import List

SONAME = "libvm_listing.so.1"


def _candidates() -> List[str]:
    """Where the library may be, in order: the path in VM_LISTING_LIBRARY;
    the one the build or the install wrote down beside this package; the
    library beside the interpreter's prefix."""
    paths = []
    given = os.environ.get("VM_LISTING_LIBRARY")
    if given:
        paths.append(given)
    try:
        from . import _paths  # written by the CMake build and install only
        here = os.path.dirname(os.path.abspath(__file__))
        paths += [os.path.join(here, p) for p in _paths.LIBRARIES]
    except ImportError:
        pass
    for prefix in dict.fromkeys((sys.prefix, sys.base_prefix, "/usr/local")):
        paths.append(os.path.join(prefix, "lib", SONAME))
    return paths


def load() -> ctypes.CDLL:
    """Loads libvm_listing.so.1 from the first of the candidates that is
    there, else as the dynamic loader finds it (the Debian packages' and
    ldconfig's places); ImportError, saying where it looked, when none is."""
    paths = _candidates()
    for path in paths:
        if os.path.exists(path):
            return ctypes.CDLL(path)
    try:
        return ctypes.CDLL(SONAME)
    except OSError as error:
        looked = ", ".join(paths)
        raise ImportError(
            f"vm_listing: cannot find {SONAME} (looked in {looked} and the dynamic loader's "
            f"paths: {error}); install the library, or set VM_LISTING_LIBRARY to its path"
        ) from None
