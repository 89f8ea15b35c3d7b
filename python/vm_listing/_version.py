"""The package's version: the library's it was made for (CMake checks that
they agree)."""
VERSION = "2.4.0"
