"""Builds zuhost's wheel with Python's standard library alone.

It is the build backend pyproject.toml names, so that `pip install ./python`
needs neither setuptools nor wheel (a pyenv or conda Python may have
neither) and writes nothing into the source tree: the wheel is made in the
folder pip gives, from the files as they are. The build runs it as a program
too:

    python3 zuhost_build.py OUTPUT-FOLDER

A wheel is a zip file: the package, and a .dist-info folder with METADATA
(from pyproject.toml's [project] and the README), WHEEL and RECORD (each
file's SHA-256 and size). Its entries have a fixed time and order, so the
same sources give the same bytes.
"""

from __future__ import annotations

import base64
import hashlib
import importlib.util
import io
import os
import re
import sys
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

HERE = Path(__file__).resolve().parent
PACKAGE = "zuhost"
# Zip entries need a date; 1980-01-01 is the earliest a zip file can hold.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
TAG = "py3-none-any"


def _forget_own_bytecode() -> None:
    # Importing this module (pip does) made Python cache its bytecode beside
    # it, in the source tree, before running it; the tree is to stay as it
    # was. A __pycache__ that holds anything else stays.
    cached = importlib.util.cache_from_source(__file__)
    try:
        os.unlink(cached)
        os.rmdir(os.path.dirname(cached))
    except OSError:
        pass


if __name__ != "__main__":
    _forget_own_bytecode()


def project() -> Dict[str, object]:
    """The [project] table of pyproject.toml: tomllib where Python has it
    (3.11 on), else a reading of the plain forms that file uses."""
    text = (HERE / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:
        return _read_project(text)
    return tomllib.loads(text)["project"]


def _read_project(text: str) -> Dict[str, object]:
    # key = "text" and key = ["text", ...] (over several lines too), as in
    # the [project] table of this folder's pyproject.toml.
    table = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S)
    if table is None:
        raise ValueError("pyproject.toml has no [project] table")
    result: Dict[str, object] = {}
    for match in re.finditer(r'^([A-Za-z][\w-]*)\s*=\s*("(?:[^"\\]|\\.)*"|\[.*?\])',
                             table.group(1), re.M | re.S):
        key, value = match.groups()
        strings = [s.encode().decode("unicode_escape") for s in
                   re.findall(r'"((?:[^"\\]|\\.)*)"', value)]
        result[key] = strings if value.startswith("[") else strings[0]
    return result


def _version() -> str:
    return str(project()["version"])


def _dist_info() -> str:
    return f"{PACKAGE}-{_version()}.dist-info"


def wheel_name() -> str:
    return f"{PACKAGE}-{_version()}-{TAG}.whl"


def metadata() -> str:
    info = project()
    lines = ["Metadata-Version: 2.1", f"Name: {info['name']}", f"Version: {info['version']}",
             f"Summary: {info['description']}",
             f"Requires-Python: {info['requires-python']}"]
    lines += [f"Classifier: {c}" for c in info.get("classifiers", [])]
    readme = HERE / str(info["readme"])
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + readme.read_text(encoding="utf-8")


def _package_files() -> List[Tuple[str, bytes]]:
    found = []
    for path in sorted((HERE / PACKAGE).rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc":
            found.append((path.relative_to(HERE).as_posix(), path.read_bytes()))
    return found


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_entry(archive: zipfile.ZipFile, name: str, data: bytes) -> None:
    entry = zipfile.ZipInfo(name, FIXED_TIME)
    entry.compress_type = zipfile.ZIP_DEFLATED
    entry.external_attr = 0o644 << 16
    archive.writestr(entry, data)


def _dist_info_files() -> List[Tuple[str, bytes]]:
    info = _dist_info()
    wheel = f"Wheel-Version: 1.0\nGenerator: zuhost_build\nRoot-Is-Purelib: true\nTag: {TAG}\n"
    return [(f"{info}/METADATA", metadata().encode("utf-8")),
            (f"{info}/WHEEL", wheel.encode("utf-8"))]


def build(folder: Path) -> Path:
    """Writes the wheel into folder and returns its path."""
    folder.mkdir(parents=True, exist_ok=True)
    files = _package_files() + _dist_info_files()
    record = f"{_dist_info()}/RECORD"
    lines = [_record_line(name, data) for name, data in files] + [f"{record},,"]
    target = folder / wheel_name()
    partial = target.with_name(target.name + ".part")
    with zipfile.ZipFile(partial, "w") as archive:
        for name, data in files:
            _write_entry(archive, name, data)
        _write_entry(archive, record, ("\n".join(lines) + "\n").encode("utf-8"))
    partial.replace(target)
    return target


# --- PEP 517: what pip calls -------------------------------------------------


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[dict] = None) -> str:
    info = Path(metadata_directory) / _dist_info()
    info.mkdir(parents=True, exist_ok=True)
    for name, data in _dist_info_files():
        (Path(metadata_directory) / name).write_bytes(data)
    return info.name


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    return build(Path(wheel_directory)).name


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    base = f"{PACKAGE}-{_version()}"
    names = ["pyproject.toml", "README.md", Path(__file__).name]
    names += [name for name, _ in _package_files()]
    target = Path(sdist_directory) / f"{base}.tar.gz"
    with tarfile.open(target, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for name in names:
            data = (HERE / name).read_bytes()
            entry = tarfile.TarInfo(f"{base}/{name}")
            entry.size, entry.mode, entry.mtime = len(data), 0o644, 315532800
            archive.addfile(entry, io.BytesIO(data))
        pkg_info = metadata().encode("utf-8")
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size, entry.mode, entry.mtime = len(pkg_info), 0o644, 315532800
        archive.addfile(entry, io.BytesIO(pkg_info))
    return target.name


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {Path(sys.argv[0]).name} OUTPUT-FOLDER")
    print(build(Path(sys.argv[1])))
