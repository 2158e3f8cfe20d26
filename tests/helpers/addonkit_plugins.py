"""Plug-in folders and archives made by the tests."""

from __future__ import annotations

import io
import sys
import tarfile
from pathlib import Path

import pytest

ENTRY = "pkg.mod:Thing"


@pytest.fixture
def clean_imports():
    """Leaves sys.path and sys.modules as the test found them."""
    path, modules = list(sys.path), dict(sys.modules)
    yield
    sys.path[:] = path
    for name in set(sys.modules) - set(modules):
        del sys.modules[name]


def manifest(
    name: str = "abc",
    version: str = "0.1.0",
    plugin_type: str = "perceptor",
    entrypoint: str = ENTRY,
    deps: list[str] | None = None,
    extra: str = "",
) -> str:
    lines = ["[project]", f'name = "{name}"', f'version = "{version}"']
    if deps is not None:
        lines.append("dependencies = [" + ", ".join(f'"{d}"' for d in deps) + "]")
    lines += ["", "[nuvra]", f'type = "{plugin_type}"', f'entrypoint = "{entrypoint}"', extra]
    return "\n".join(lines) + "\n"


def make_plugin(root: Path, toml: str | None = None, files: dict[str, str] | None = None) -> Path:
    """A plug-in folder: its manifest and sources (default: pkg/mod.py with class Thing)."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "pyproject.toml").write_text(manifest() if toml is None else toml, encoding="utf-8")
    if files is None:
        files = {"pkg/__init__.py": "", "pkg/mod.py": "class Thing:\n    origin = 'default'\n"}
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root


def make_archive(folder: Path, archive: Path, top: str = "plugin", mode: str = "w:gz") -> Path:
    with tarfile.open(archive, mode) as tar:
        tar.add(folder, arcname=top)
    return archive


def add_member(archive: Path, name: str, data: bytes = b"x", kind: bytes = tarfile.REGTYPE, link: str = "") -> None:
    """Rewrites a gzip archive with one more member (names that climb out, links)."""
    with tarfile.open(archive, "r:gz") as tar:
        members = [(m, tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()]
    with tarfile.open(archive, "w:gz") as tar:
        for member, content in members:
            tar.addfile(member, io.BytesIO(content) if content is not None else None)
        info = tarfile.TarInfo(name)
        info.type = kind
        info.linkname = link
        info.size = len(data) if kind == tarfile.REGTYPE else 0
        tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def make_wheel(folder: Path, name: str, version: str = "1.0", code: str = "VALUE = 1\n",
               requires: tuple[str, ...] = ()) -> Path:
    """A pure-Python wheel of one module, written by hand so no build back-end is needed."""
    import base64
    import hashlib
    import zipfile

    dist = f"{name}-{version}.dist-info"
    needs = "".join(f"Requires-Dist: {r}\n" for r in requires)
    files = {
        f"{name}.py": code,
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n{needs}",
        f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for rel, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{rel},sha256={digest},{len(text.encode())}")
    files[f"{dist}/RECORD"] = "\n".join(record + [f"{dist}/RECORD,,"]) + "\n"
    folder.mkdir(parents=True, exist_ok=True)
    wheel = folder / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as z:
        for rel, text in files.items():
            z.writestr(rel, text)
    return wheel



def serve_index(server, wheels: list[Path], stall: float = 0) -> str:
    """Registers a package index (PEP 503) of `wheels` on a RouteServer; gives its URL for pip.
    With `stall`, each wheel's download waits that long first (a pip run that is still at work)."""
    import re

    projects: dict[str, list[Path]] = {}
    for wheel in wheels:
        projects.setdefault(re.sub(r"[-_.]+", "-", wheel.name.split("-")[0]).lower(), []).append(wheel)
    for project, files in projects.items():
        links = "".join(f'<a href="/wheels/{w.name}">{w.name}</a>' for w in files)
        server.add("GET", f"/simple/{project}/", 200, f"<html><body>{links}</body></html>".encode(),
                   content_type="text/html")
        for wheel in files:
            server.add("GET", f"/wheels/{wheel.name}", 200, wheel.read_bytes(), stall=stall,
                       content_type="application/octet-stream")
    return f"{server.base}/simple/"
