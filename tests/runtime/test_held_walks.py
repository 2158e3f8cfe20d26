"""Native loops over a caller's list or dict whose body calls back into Python: the callback
empties the container it is walked from (and frees what it held). Python's own loop gives a
result or an error; the native one must too. Each row runs in a child process, so a crash fails
its row and not the suite."""

from __future__ import annotations

import pytest
from hostile import assert_no_signal, in_child

# (row, source binding `call` to the walk, with the container's emptying in a callback)
ROWS = [
    ("CoordinatedGoal.reset: a goal's reset empties goals", """
        import asyncio
        from nuvra_core.orchestration.agent.goals import ApproachGoal, CoordinatedGoal
        class Emptying(ApproachGoal):
            async def reset(self):
                owner.goals.clear(); gc.collect()
        owner = CoordinatedGoal([Emptying("x", target=1)] + [ApproachGoal(f"x{i}", target=1) for i in range(20)])
        call = lambda: asyncio.run(owner.reset())
    """),
    ("CoordinatedGoal.compute_termination: a goal's hook empties goals", """
        import asyncio
        from nuvra_core.orchestration.agent.goals import AvoidGoal, CoordinatedGoal
        class Emptying(AvoidGoal):
            async def compute_termination(self, transformed_sensors, action):
                owner.goals.clear(); gc.collect()
                return False
        owner = CoordinatedGoal([Emptying("x", target=1)] + [AvoidGoal(f"x{i}", target=1) for i in range(20)])
        sensors = {name: 0.0 for name in ["x"] + [f"x{i}" for i in range(20)]}
        call = lambda: asyncio.run(owner.compute_termination(sensors, None))
    """),
    ("AgentTeacherJson.compute_reward: a goal's reward empties goals", """
        import asyncio
        from nuvra_core.orchestration.agent.goals import AvoidGoal
        from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson
        class Emptying(AvoidGoal):
            async def compute_reward(self, transformed_sensors, action, sim_reward):
                teacher.goals.clear(); gc.collect()
                return 0.0
        teacher = AgentTeacherJson()
        teacher.goals = [Emptying("x", target=1)] + [AvoidGoal(f"x{i}", target=1) for i in range(20)]
        sensors = {name: 0.0 for name in ["x"] + [f"x{i}" for i in range(20)]}
        call = lambda: asyncio.run(teacher.compute_reward(sensors, None, 0.0))
    """),
    ("AgentTeacherJson.reset: a goal's reset refills goals", """
        import asyncio
        from nuvra_core.orchestration.agent.goals import ApproachGoal
        from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson
        class Refilling(ApproachGoal):
            async def reset(self):
                teacher.goals[:] = [ApproachGoal(f"y{i}", target=1) for i in range(200)]; gc.collect()
        teacher = AgentTeacherJson()
        teacher.goals = [Refilling("x", target=1)] + [ApproachGoal(f"x{i}", target=1) for i in range(20)]
        call = lambda: asyncio.run(teacher.reset())
    """),
    ("Scenario.sample: a variable's sample empties the state", """
        from nuvra_core.orchestration.scenario.scenario import Scenario
        scenario = Scenario({"a": 1, "b": 2})
        class Emptying:
            def sample(self):
                scenario.state.clear(); gc.collect()
                return 0
        scenario.state["a"] = Emptying()
        call = scenario.sample
    """),
    ("RunningMeanStd: a statistic's __float__ empties the mean list", """
        import numpy as np
        from nuvra_core.orchestration.sensors.evenprobe import RunningMeanStd
        rms = RunningMeanStd(shape=(3,))
        class Emptying(int):
            def __float__(self):
                rms.mean.clear(); gc.collect()
                return 0.0
        rms.mean = [Emptying(1), 2, 3]
        call = lambda: rms.update_from_moments(np.zeros(3, np.float32), np.ones(3, np.float32), 4)
    """),
    ("model_dump of secret URLs: a secret's __str__ empties the dict", """
        from nuvra_core.config.drillsecond import SecretUrl, TrainerTargetV2Config
        config = TrainerTargetV2Config()
        spray = []
        class Emptying(SecretUrl):
            def __str__(self):
                config.connection_urls.clear(); gc.collect()
                # Same-sized text made now takes the memory of any key freed by the clear.
                spray.extend("".join(["other", str(i).rjust(4, "0")]) for i in range(2000))
                return "**********"
        urls = {f"url{i}": SecretUrl(f"redis://u:p@h{i}:6379") for i in range(20)}
        config.connection_urls = {"".join(["first", "-key"]): Emptying("redis://u:p@h:6379"), **urls}
        del urls
        def call():
            keys = set(config.model_dump(mode="json")["connection_urls"])
            if not keys <= {"first-key"} | {f"url{i}" for i in range(20)}:
                raise SystemExit(f"keys never in the dict: {sorted(keys)}")
    """),
    ("rewrite_legacy_brevantic_text: a pair's iteration empties the pairs", """
        from nuvra_core.utils.oldpathmend import rewrite_legacy_brevantic_text
        class Emptying:
            def __iter__(self):
                pairs.clear(); gc.collect()
                return iter(("a", "b"))
        pairs = [Emptying()] + [("c", "d")] * 20
        call = lambda: rewrite_legacy_brevantic_text("a c", pairs)
    """),
]


@pytest.mark.parametrize("source", [row[1] for row in ROWS], ids=[row[0] for row in ROWS])
def test_a_callback_that_empties_the_walked_container_never_crashes(source):
    body = "\n".join(line[8:] for line in source.strip("\n").splitlines())
    done = in_child("import gc\n" + body + """
try:
    call()
except Exception as e:
    print("raised", type(e).__name__, e)
else:
    print("returned")
""")
    assert_no_signal(done)
    assert done.returncode == 0 and done.stdout.startswith(("returned", "raised")), done.stdout + done.stderr
