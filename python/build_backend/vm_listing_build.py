"""The package's own build backend (PEP 517): a wheel of the module and its
C extension, compiled with this machine's compiler for the Python that runs
pip, and an sdist, with the standard library alone, so that ``pip install
./python`` needs nothing a plain venv lacks (no setuptools, no wheel, no
network) and writes nothing into the source tree. The extension is linked
with the library itself, compiled from its sources (the project's vm/, or
the sdist's copy of it): the installed module needs nothing else at run
time. It needs a C++20 compiler (g++ 12) and Python's headers (Debian's
python3-dev)."""

import base64
import concurrent.futures
import hashlib
import io
import os
import platform
import re
import shlex
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE = os.path.dirname(_HERE)
_NAME = "vm_listing"
# The program that comes with the module.
_ENTRY_POINTS = "[console_scripts]\nvm_corpus = vm_listing.corpus:main\n"
_EXTENSION_SOURCE = "native/native.cpp"


def _version():
    with open(os.path.join(_SOURCE, _NAME, "_version.py"), encoding="utf-8") as f:
        return re.search(r'^VERSION = "([^"]+)"$', f.read(), re.M).group(1)


def _package_files():
    """The package's files, relative to its folder: its modules, their
    stubs and py.typed, subpackages included."""
    root = os.path.join(_SOURCE, _NAME)
    found = []
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(d for d in folders if d != "__pycache__")
        for file in sorted(files):
            if file.endswith((".py", ".pyi")) or file == "py.typed":
                found.append(os.path.relpath(os.path.join(folder, file), root))
    return found


def _library_root():
    """The library's sources: the sdist's copy, else the project's."""
    for root in (os.path.join(_SOURCE, "vm"), os.path.join(os.path.dirname(_SOURCE), "vm")):
        if os.path.isfile(os.path.join(root, "include", "vm_listing", "vm_listing.h")):
            return root
    raise RuntimeError("vm_listing: the library's sources (vm/) are not beside python/")


def _library_files(root):
    """Every file of the library's headers and sources, relative to ``root``."""
    found = []
    for top in ("include", "src"):
        for folder, folders, files in os.walk(os.path.join(root, top)):
            folders.sort()
            found += [os.path.relpath(os.path.join(folder, f), root) for f in sorted(files)]
    return found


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
        "Classifier: Programming Language :: C++\n"
        "Classifier: Operating System :: POSIX :: Linux\n"
        "Classifier: Typing :: Typed\n"
        "Provides-Extra: corpus\n"
        "Requires-Dist: distributed; extra == 'corpus'\n"
        "Provides-Extra: arrays\n"
        "Requires-Dist: numpy; extra == 'arrays'\n"
        "Description-Content-Type: text/markdown\n"
        "\n" + readme)


def _dist_info():
    return f"{_NAME}-{_version()}.dist-info"


def _tag():
    """This interpreter's wheel tag: the extension is built for it alone."""
    version = f"{sys.version_info[0]}{sys.version_info[1]}"
    abi = f"cp{version}{getattr(sys, 'abiflags', '')}"
    plat = re.sub(r"[^A-Za-z0-9_]", "_", sysconfig.get_platform())
    return f"cp{version}-{abi}-{plat}"


def _compiler():
    """The C++ compiler that built this Python (its CXX), else c++."""
    command = shlex.split(os.environ.get("CXX") or sysconfig.get_config_var("CXX") or "c++")
    return command or ["c++"]


def _run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode:
        raise RuntimeError(f"vm_listing: {' '.join(command)} failed:\n{done.stdout}")


def _build_extension(out_dir):
    """Compiles the library and the extension into ``out_dir`` and returns
    the extension's file name there."""
    root = _library_root()
    include = sysconfig.get_paths()["include"]
    if not os.path.isfile(os.path.join(include, "Python.h")):
        raise RuntimeError(f"vm_listing: no Python.h in {include}: the C extension needs "
                           "Python's headers (on Debian: apt-get install python3-dev)")
    cxx = _compiler()
    flags = ["-std=c++20", "-O2", "-fPIC", "-fvisibility=hidden",
             "-fvisibility-inlines-hidden", "-fno-exceptions", "-DNDEBUG",
             "-I" + os.path.join(root, "include"), "-I" + os.path.join(root, "src")]
    sources = [f for f in _library_files(root) if f.startswith("src") and f.endswith(".cpp")]
    # One build for each instruction set where the machine is x86-64, as
    # vm/CMakeLists.txt builds them; elsewhere the portable code alone.
    x86_64 = platform.machine().lower() in ("x86_64", "amd64")
    if x86_64:
        flags += ["-DVM_LISTING_HAVE_SSE2_BUILD", "-DVM_LISTING_HAVE_AVX2_BUILD"]
    else:
        sources = [f for f in sources if not re.search(r"_(sse2|avx2)\.cpp$", f)]
    jobs = [(os.path.join(root, f), flags + (["-mavx2"] if f.endswith("_avx2.cpp") else []))
            for f in sources]
    jobs.append((os.path.join(_SOURCE, _EXTENSION_SOURCE),
                 flags + ["-I" + include, "-I" + sysconfig.get_paths()["platinclude"]]))
    objects = [os.path.join(out_dir, f"{i}.o") for i in range(len(jobs))]
    try:
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            list(pool.map(lambda job: _run(cxx + job[1] + ["-c", job[0], "-o", job[2]]),
                          [(source, f, o) for (source, f), o in zip(jobs, objects)]))
    except FileNotFoundError:
        raise RuntimeError(f"vm_listing: no C++ compiler ({cxx[0]}): the C extension needs "
                           "one (on Debian: apt-get install g++)") from None
    name = "_native" + sysconfig.get_config_var("EXT_SUFFIX")
    # libc and libm alone at run time (dlopen and pthreads are libc's since
    # glibc 2.34; -ldl and -lpthread are the older ones', dropped where unused).
    _run(cxx + ["-shared", "-o", os.path.join(out_dir, name)] + objects +
         ["-Wl,--as-needed", "-lm", "-ldl", "-lpthread"])
    return name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _wheel_text():
    return (f"Wheel-Version: 1.0\nGenerator: vm_listing_build\nRoot-Is-Purelib: false\n"
            f"Tag: {_tag()}\n")


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    with open(os.path.join(info, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_text())
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = f"{_NAME}-{_version()}-{_tag()}.whl"
    entries = []
    for file in _package_files():
        with open(os.path.join(_SOURCE, _NAME, file), "rb") as f:
            entries.append((f"{_NAME}/{file}", f.read()))
    with tempfile.TemporaryDirectory() as work:
        extension = _build_extension(work)
        with open(os.path.join(work, extension), "rb") as f:
            entries.append((f"{_NAME}/{extension}", f.read()))
    info = _dist_info()
    entries.append((f"{info}/METADATA", _metadata().encode("utf-8")))
    entries.append((f"{info}/entry_points.txt", _ENTRY_POINTS.encode("utf-8")))
    entries.append((f"{info}/WHEEL", _wheel_text().encode("utf-8")))
    record = io.StringIO()
    for path, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record.write(f"{path},sha256={digest.decode()},{len(data)}\n")
    record.write(f"{info}/RECORD,,\n")
    entries.append((f"{info}/RECORD", record.getvalue().encode("utf-8")))
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for path, data in entries:
            entry = zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0))
            entry.external_attr = (0o755 if path.endswith(".so") else 0o644) << 16
            whl.writestr(entry, data, zipfile.ZIP_DEFLATED)
    return name


def build_sdist(sdist_directory, config_settings=None):
    base = f"{_NAME}-{_version()}"
    name = f"{base}.tar.gz"
    root = _library_root()
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for path in (["pyproject.toml", "README.md", "build_backend/vm_listing_build.py",
                      _EXTENSION_SOURCE] + [f"{_NAME}/{file}" for file in _package_files()]):
            tar.add(os.path.join(_SOURCE, path), arcname=f"{base}/{path}")
        # The library's sources, for the extension.
        for path in _library_files(root):
            tar.add(os.path.join(root, path), arcname=f"{base}/vm/{path}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode("utf-8")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return name
