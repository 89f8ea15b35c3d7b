"""The package's own build backend (PEP 517): a pure-Python wheel and an
sdist made with the standard library alone, so that ``pip install ./python``
needs nothing a plain venv lacks (no setuptools, no wheel, no network) and
writes nothing into the source tree."""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE = os.path.dirname(_HERE)
_NAME = "vm_listing"
_FILES = ["__init__.py", "_library.py", "_version.py", "_x86.py", "py.typed"] + [
    f"corpus/{name}" for name in ("__init__.py", "__main__.py", "cli.py", "db.py", "names.py",
                                  "progress.py", "result.py", "scan.py", "walk.py", "work.py",
                                  "engines/__init__.py", "engines/local.py",
                                  "engines/cluster.py")]
# The program that comes with the module.
_ENTRY_POINTS = "[console_scripts]\nvm_corpus = vm_listing.corpus:main\n"


def _version():
    with open(os.path.join(_SOURCE, _NAME, "_version.py"), encoding="utf-8") as f:
        return re.search(r'^VERSION = "([^"]+)"$', f.read(), re.M).group(1)


def _metadata():
    with open(os.path.join(_SOURCE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {_NAME}\n"
        f"Version: {_version()}\n"
        "Summary: List VM instruction records as assembly-like text, and back\n"
        "License: MIT\n"
        "Requires-Python: >=3.8\n"
        "Classifier: License :: OSI Approved :: MIT License\n"
        "Classifier: Programming Language :: Python :: 3\n"
        "Classifier: Operating System :: POSIX :: Linux\n"
        "Classifier: Typing :: Typed\n"
        "Provides-Extra: corpus\n"
        "Requires-Dist: distributed; extra == 'corpus'\n"
        "Description-Content-Type: text/markdown\n"
        "\n" + readme)


def _dist_info():
    return f"{_NAME}-{_version()}.dist-info"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = f"{_NAME}-{_version()}-py3-none-any.whl"
    entries = []
    for file in _FILES:
        with open(os.path.join(_SOURCE, _NAME, file), "rb") as f:
            entries.append((f"{_NAME}/{file}", f.read()))
    info = _dist_info()
    entries.append((f"{info}/METADATA", _metadata().encode("utf-8")))
    entries.append((f"{info}/entry_points.txt", _ENTRY_POINTS.encode("utf-8")))
    entries.append((f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: vm_listing_build\n"
                    b"Root-Is-Purelib: true\nTag: py3-none-any\n"))
    record = io.StringIO()
    for path, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record.write(f"{path},sha256={digest.decode()},{len(data)}\n")
    record.write(f"{info}/RECORD,,\n")
    entries.append((f"{info}/RECORD", record.getvalue().encode("utf-8")))
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for path, data in entries:
            whl.writestr(zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0)), data)
    return name


def build_sdist(sdist_directory, config_settings=None):
    base = f"{_NAME}-{_version()}"
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for path in (["pyproject.toml", "README.md", "build_backend/vm_listing_build.py"] +
                     [f"{_NAME}/{file}" for file in _FILES]):
            tar.add(os.path.join(_SOURCE, path), arcname=f"{base}/{path}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode("utf-8")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return name
