"""Plug-in folders and archives made by the tests."""

from __future__ import annotations

import io
import tarfile
from pathlib import Path

ENTRY = "pkg.mod:Thing"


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


def make_wheel(folder: Path, name: str, version: str = "1.0", code: str = "VALUE = 1\n") -> Path:
    """A pure-Python wheel of one module, written by hand so no build back-end is needed."""
    import base64
    import hashlib
    import zipfile

    dist = f"{name}-{version}.dist-info"
    files = {
        f"{name}.py": code,
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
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

