"""A real small volume for writes that meet a full disk: a tmpfs mounted for the test (as root)."""

from __future__ import annotations

import contextlib
import os
import subprocess

import pytest


@contextlib.contextmanager
def mounted_tmpfs(mount, size="2m", options=""):
    """A tmpfs of `size` at `mount` (made when missing) for the block; unmounted after it."""
    os.makedirs(mount, exist_ok=True)
    opts = f"size={size}" + (f",{options}" if options else "")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", str(mount)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"tmpfs cannot be mounted here: {done.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def fill(path, leave=0):
    """Fills the volume of `path` with one file there, leaving about `leave` bytes free (never more; exactly
    that many when it is a number of whole blocks)."""
    with open(path, "wb", buffering=0) as f:
        chunk = 65536
        while chunk >= 512:
            free = os.statvfs(os.path.dirname(path) or ".")
            room = free.f_bavail * free.f_frsize - leave
            if room <= 0:
                break
            try:
                f.write(b"\0" * min(chunk, room))
            except OSError:
                chunk //= 2
