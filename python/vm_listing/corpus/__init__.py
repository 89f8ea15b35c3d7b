"""vm_corpus: scan a whole collection of files for VM code, on this machine
or a Dask cluster, into an SQLite database of where the code lives.

The database is the interface (its schema is db.SCHEMA, and the README's
SQL examples use it). Its rooms: names (paths and messages), result (what a
scan gives, typed), walk, work (what a worker does), db, progress, scan (the
command's driver), engines (local: processes of this machine; cluster:
Dask's workers), cli (the command line).
"""

from .cli import main

__all__ = ["main"]
