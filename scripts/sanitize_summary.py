"""Sums up the ASan and UBSan report files of a scripts/sanitize.sh run.

Reports with a frame in the kit's own sources (src/) are grouped by their top such frame, each
with the tests that triggered it; reports wholly inside CPython or third-party libraries are
listed apart. Exits 1 when any report is in src/.
"""
from __future__ import annotations

import re
import sys
from collections import defaultdict
from pathlib import Path

FRAME_LINE = re.compile(r"^\s*#\d+ 0x[0-9a-f]+ in (?P<func>.+?) (?P<where>\S+)$")
UBSAN = re.compile(r"^(?P<where>\S+:\d+:\d+): runtime error: (?P<what>.*)$")
ASAN = re.compile(r"^==\d+==ERROR: (?P<what>\w+Sanitizer: .*)$")
# Build paths may be relative (ccache's base folder): the kit's own sources by their tail.
OURS = re.compile(r"(?:^|/)(src/(?:runtime|nuvra_core)/\S+)")


def in_src(where: str) -> str | None:
    m = OURS.search(where)
    return m.group(1) if m and "site-packages" not in where else None


def reports(text: str):
    """Each report of one file: (kind line, frames as (function, location))."""
    current = None
    for line in text.splitlines():
        m = UBSAN.match(line) or ASAN.match(line)
        if m:
            if current:
                yield current
            what = m.group("what")
            first = [("", m.group("where"))] if "where" in m.groupdict() and m.groupdict().get("where") else []
            current = (what, first)
            continue
        f = FRAME_LINE.match(line)
        if f and current is not None:
            current[1].append((f.group("func"), f.group("where")))
    if current:
        yield current


def main(logs: Path, skipped_file: Path | None) -> int:
    tests = {}
    index = logs / "tests.tsv"
    if index.exists():
        for row in index.read_text(encoding="utf-8").splitlines():
            folder, _, nodeid = row.partition("\t")
            tests[folder] = nodeid
    ours: dict[tuple[str, str], dict] = {}
    apart: dict[tuple[str, str], set] = defaultdict(set)
    for path in sorted(logs.rglob("*")):
        if not path.is_file() or path.name == "tests.tsv" or path.parent == logs:
            continue
        folder = path.parent.name
        test = tests.get(folder) or (f"(outside any test, worker {folder[8:]})" if folder.startswith("between-") else folder)
        for what, frames in reports(path.read_text(encoding="utf-8", errors="replace")):
            kind = re.sub(r" on address 0x[0-9a-f]+.*| at pc 0x.*|0x[0-9a-f]+", "", what)
            # A UBSan report's own line names no function: its first frame does.
            if len(frames) > 1 and not frames[0][0]:
                frames[0] = (frames[1][0], frames[0][1])
            top = next(((fn, in_src(at)) for fn, at in frames if in_src(at)), None)
            if top is None:
                where = frames[0][1] if frames else "?"
                apart[(kind, where)].add(test)
                continue
            key = (kind, top[1])
            entry = ours.setdefault(key, {"function": top[0], "tests": [], "count": 0})
            entry["count"] += 1
            if test not in entry["tests"]:
                entry["tests"].append(test)
    print(f"sanitize: {len(ours)} distinct report(s) in src/")
    for (kind, where), e in sorted(ours.items()):
        print(f"  {kind}\n    at {where} in {e['function']} ({e['count']}x)")
        for t in e["tests"][:5]:
            print(f"    from {t}")
        if len(e["tests"]) > 5:
            print(f"    and {len(e['tests']) - 5} more tests")
    if apart:
        print(f"sanitize: {len(apart)} distinct report(s) wholly outside src/ (CPython, third-party; not failing):")
        for (kind, where), ts in sorted(apart.items()):
            print(f"  {kind} at {where} ({len(ts)} tests, e.g. {sorted(ts)[0]})")
    if skipped_file and skipped_file.exists():
        lines = [l.partition("no_preloaded_sanitizer: ")[2] for l in skipped_file.read_text(encoding="utf-8").splitlines()
                 if l.startswith("SKIPPED") and "no_preloaded_sanitizer: " in l]
        if lines:
            print(f"sanitize: {len(lines)} test(s) not run under the preloaded runtime:")
            for l in lines:
                print(f"  {l.strip()}")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]), Path(sys.argv[2]) if len(sys.argv) > 2 else None))
