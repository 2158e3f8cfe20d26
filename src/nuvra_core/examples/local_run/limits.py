"""The process limits a run needs, checked before anything of it starts: gRPC and redis-server
that meet too few descriptors, too little address space or too few processes end by a signal,
in a line of their own at best. The soft descriptor limit is raised to the hard one first, as
the servers do."""

from __future__ import annotations

import os
import resource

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
