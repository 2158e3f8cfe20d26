"""The process limits a run needs, checked before anything of it starts: gRPC and redis-server
that meet too few descriptors, too little address space or too few processes end by a signal,
in a line of their own at best. The soft descriptor limit is raised to the hard one first, as
the servers do. A temporary folder is needed too (matplotlib's settings, the simulator's
checkpoints, a Redis of the run's own): where none can be written, the run says so in one line."""

from __future__ import annotations

import os
import resource
import tempfile

from nuvra_core._native import raise_descriptor_limit

# As measured: the job holds about 23 descriptors at its peak; its own redis-server keeps 32 for
# itself and refuses clients past the rest (at 36 the run's clients were refused).
DESCRIPTORS = 32
DESCRIPTORS_OWN_REDIS = 64
# gRPC's threads reserve stacks and malloc arenas: the job maps about 3 GiB, 2 GiB was the
# least it ran in (its own redis-server ended at 1.5 GiB).
ADDRESS_SPACE = 2 * 2**30
# Threads count as processes: the job and its children run about 40 to 50 of them.
PROCESSES = 64


def shown_bytes(size: int) -> str:
    return f"{size / 2**30:g} GiB ({size // 1024} KiB)"


def shortfall(own_redis: bool) -> str | None:
    """The one line saying which limit is too low for the run and what it needs, or None."""
    raise_descriptor_limit()
    descriptors = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    needed = DESCRIPTORS_OWN_REDIS if own_redis else DESCRIPTORS
    if descriptors != resource.RLIM_INFINITY and descriptors < needed:
        other = f" ({DESCRIPTORS} with --redis-url)" if own_redis else ""
        return f"the open-file limit (ulimit -n) is {descriptors}: the run needs at least {needed}{other}"
    space = resource.getrlimit(resource.RLIMIT_AS)[0]
    if space != resource.RLIM_INFINITY and space < ADDRESS_SPACE:
        return (f"the address-space limit (ulimit -v) is {shown_bytes(space)}: the run needs at least "
                f"{shown_bytes(ADDRESS_SPACE)}")
    processes = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    # The kernel does not hold root to it.
    if os.getuid() != 0 and processes != resource.RLIM_INFINITY and processes < PROCESSES:
        return (f"the process limit (ulimit -u) is {processes}: the run needs at least {PROCESSES} (its threads "
                "count)")
    return None


# Python's own search order for the temporary folder (the tempfile module's documented list).
TEMPORARY_VARIABLES = ("TMPDIR", "TEMP", "TMP")
TEMPORARY_FOLDERS = ("/tmp", "/var/tmp", "/usr/tmp")


def temporary_candidates() -> list[tuple[str, str]]:
    """(how it is shown, the folder) for every folder tempfile would try, in its order."""
    if tempfile.tempdir is not None:  # chosen already (by this process, or set by its caller)
        return [(tempfile.tempdir, tempfile.tempdir)]
    named = [(f"{v}={os.environ[v]}", os.environ[v]) for v in TEMPORARY_VARIABLES if os.environ.get(v)]
    try:
        here = f"the current folder {os.getcwd()}"
    except OSError:  # gone, or out of this process's sight
        here = "the current folder"
    return named + [(folder, folder) for folder in TEMPORARY_FOLDERS] + [(here, os.curdir)]


def cannot_write(folder: str) -> str | None:
    """Why a file cannot be made and written in `folder` (its system error's text), or None when
    it can: tempfile's own test of a folder, which takes the current one as "."."""
    name = os.path.join(folder, f".nuvra-probe-{os.urandom(6).hex()}")
    try:
        fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except OSError as e:
        return e.strerror or str(e)
    try:
        os.write(fd, b"probe")  # a full volume takes the name and refuses its first byte
        return None
    except OSError as e:
        return e.strerror or str(e)
    finally:
        os.close(fd)
        os.unlink(name)


def temporary_shortfall() -> str | None:
    """The one line saying that no temporary folder can be written, naming each folder tried and
    why, or None when one can."""
    tried = []
    for shown, folder in temporary_candidates():
        reason = cannot_write(folder)
        if reason is None:
            return None
        tried.append(f"{shown} ({reason})")
    return f"no temporary folder can be written: tried {', '.join(tried)}: set TMPDIR to a folder you can write in"
