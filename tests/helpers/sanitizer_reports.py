"""Per-test sanitizer report files, for a run under a preloaded ASan/UBSan runtime (scripts/sanitize.sh).

Loaded with ``-p sanitizer_reports`` when NUVRA_SANITIZER_LOGS names a folder. Each test gets a
folder of its own (``<worker>-t<n>`` under pytest-xdist), named in ``<folder>/tests.tsv``, and each
worker one for what it hits outside any test (``between-<worker>``): this process reports there through the
runtimes' ``__sanitizer_set_report_path``, and children the test starts inherit it through
ASAN_OPTIONS and NUVRA_UBSAN_LOG (read by scripts/sanitize_child.py as each interpreter starts),
since the runtimes read their options once, at start.
Tests marked ``no_preloaded_sanitizer`` are skipped here with their reason.
"""
from __future__ import annotations

import ctypes
import os
from pathlib import Path

import pytest

LOGS = os.environ.get("NUVRA_SANITIZER_LOGS", "")


def _setters():
    out = []
    for name in ("libasan.so.8", "libubsan.so.1"):
        try:
            fn = ctypes.CDLL(name, mode=os.RTLD_NOLOAD).__sanitizer_set_report_path
        except (OSError, AttributeError):
            continue
        fn.argtypes = [ctypes.c_char_p]
        out.append(fn)
    return out


_SET = _setters() if LOGS else []
_BASE = {key: os.environ.get(key, "") for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS")}
_count = 0
# Workers run at once: each names its folders by its own id.
_WORKER = os.environ.get("PYTEST_XDIST_WORKER", "")
_BETWEEN = f"between-{_WORKER}" if _WORKER else "between"


def _report_to(folder: Path, name: str) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for key, base in _BASE.items():
        os.environ[key] = f"{base}:log_path={folder / name}"
    os.environ["NUVRA_UBSAN_LOG"] = str(folder / name)  # libubsan's own log_path is ignored beside libasan
    for fn in _SET:
        fn(str(folder / name).encode())


def pytest_configure(config):
    if LOGS and _WORKER:
        _report_to(Path(LOGS) / _BETWEEN, "report")


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    marker = item.get_closest_marker("no_preloaded_sanitizer")
    if marker is not None:
        pytest.skip(f"no_preloaded_sanitizer: {item.nodeid}: {marker.kwargs.get('reason') or marker.args[0]}")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    global _count
    if not LOGS:
        yield
        return
    _count += 1
    folder = Path(LOGS) / (f"{_WORKER}-t{_count:05d}" if _WORKER else f"t{_count:05d}")
    # One short write per line: the workers' lines do not interleave.
    with open(Path(LOGS) / "tests.tsv", "a", encoding="utf-8") as index:
        index.write(f"{folder.name}\t{item.nodeid}\n")
    _report_to(folder, "report")
    try:
        yield
    finally:
        _report_to(Path(LOGS) / _BETWEEN, "report")
