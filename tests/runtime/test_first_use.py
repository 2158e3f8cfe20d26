"""Values made on first use by calling Python are safe to reach from two threads at once."""

import subprocess
import sys
import textwrap

import pytest

# Each snippet is the first touch of a value that a module makes once by importing or calling Python.
FIRST_TOUCHES = {
    "setupkit mapping check": """
        from nuvra_core.config.setupkit import combine_drillsetups
        touch = lambda: combine_drillsetups({"a": {"b": 1}}, {"a": {"c": 2}})
    """,
    "secret dump": """
        from nuvra_core.config.drillsecond import TrainerTargetV2Config
        config = TrainerTargetV2Config(redis_url="redis://:pw@r")
        touch = lambda: config.model_dump(mode="json")
    """,
    "trainer environment source": """
        import os
        os.environ["NUVRA_FLAGS_SEED"] = "7"
        from nuvra_core.config.drillsetup import FlagsConfig
        touch = lambda: FlagsConfig()
    """,
    "file server relays": """
        import asyncio
        from nuvra_core.utils.trialkit import stop_process

        class Ended:
            returncode = 0
            def terminate(self): pass
            async def wait(self): return 0
            async def communicate(self): return b"", b""

        touch = lambda: asyncio.run(stop_process(Ended(), 1))
    """,
    "run id": """
        from nuvra_core.settings import settings
        touch = lambda: settings.RUN_ID
    """,
    "numpy arrays": """
        import numpy as np
        from nuvra_core.networking.serializer import Serializer
        touch = lambda: Serializer.serialize_ndarray(np.zeros(3)).SerializeToString()
    """,
}

RACE = """
import threading
{setup}
barrier = threading.Barrier(2)
results = []

def run():
    barrier.wait()
    results.append(touch())

threads = [threading.Thread(target=run) for _ in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert len(results) == 2 and results[0] == results[1], results
"""


@pytest.mark.parametrize("setup", FIRST_TOUCHES.values(), ids=FIRST_TOUCHES.keys())
def test_first_touch_from_two_threads_does_not_deadlock(setup):
    script = RACE.format(setup=textwrap.dedent(setup))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
