"""The folders a run makes on the way to its output folder, and taking them back when it fails."""

from __future__ import annotations

import os
from pathlib import Path


def make_folders(path: Path) -> list[Path]:
    """Makes `path` and the folders missing above it; returns those this call made, outermost
    first. One another process makes meanwhile is not counted: it is not this run's to remove.
    A failed call removes what it made before it raises."""
    missing = []
    at = path
    while not os.path.lexists(at):
        missing.append(at)
        if at.parent == at:
            break
        at = at.parent
    made: list[Path] = []
    try:
        for folder in reversed(missing):
            try:
                folder.mkdir()
            except FileExistsError:
                if not folder.is_dir():
                    raise
                continue
            made.append(folder)
        if not path.is_dir():
            raise FileExistsError(f"{path} is a file, not a folder")
    except BaseException:
        remove_made(made)
        raise
    return made


def remove_made(made: list[Path]) -> None:
    """Removes the folders in `made` (outermost first, as make_folders gives them), innermost
    first, as far as they are empty: a folder that holds anything stays, with those above it."""
    for folder in reversed(made):
        try:
            folder.rmdir()
        except OSError:
            return
