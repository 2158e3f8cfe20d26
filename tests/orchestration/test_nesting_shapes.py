"""Walks over what callers hand the kit stop at the nesting limit: a value that holds itself, or one nested
100,000 levels deep, gives an ordinary error, never a crash. One child process per row, so a crash
fails its row and not the suite.
"""

import subprocess
import sys
import textwrap

import pytest

DEEP = 100_000

# (id, source binding `call` to the walk over a hostile shape)
ROWS = [
    ("space form holding itself", """
        from nuvra_core import spaces
        form = {"type": "Dict", "spaces": {}}
        form["spaces"]["inner"] = form
        call = lambda: spaces.from_json(form)
    """),
    ("space form 100,000 deep", f"""
        from nuvra_core import spaces
        form = {{"type": "Discrete", "n": 2}}
        for _ in range({DEEP}):
            form = {{"type": "Dict", "spaces": {{"inner": form}}}}
        call = lambda: spaces.from_json(form)
    """),
    ("Gymnasium space 100,000 deep", f"""
        from gymnasium import spaces as gym_spaces
        from nuvra_core import spaces
        space = gym_spaces.Discrete(2)
        for _ in range({DEEP}):
            space = gym_spaces.Tuple([space])
        call = lambda: spaces.convert_to_nuvra_space(space)
    """),
    ("Dict space holding itself", """
        from nuvra_core import spaces
        space = spaces.Dict({"a": spaces.Discrete(2)})
        space.spaces["self"] = space
        call = space.to_json
    """),
    ("Tuple space 100,000 deep", f"""
        from nuvra_core import spaces
        space = spaces.Discrete(2)
        for _ in range({DEEP}):
            space = spaces.Tuple([space])
        call = space.to_json
    """),
    ("goal entry holding itself", """
        from nuvra_core.orchestration.agent.goals.utils import from_json
        entry = {"type": "CoordinatedGoal", "goals": []}
        entry["goals"].append(entry)
        call = lambda: from_json(entry)
    """),
    ("goal entry 100,000 deep", f"""
        from nuvra_core.orchestration.agent.goals.utils import from_json
        entry = {{"type": "ApproachGoal", "sensor": "x", "target": 1}}
        for _ in range({DEEP}):
            entry = {{"type": "CoordinatedGoal", "goals": [entry]}}
        call = lambda: from_json(entry)
    """),
    ("coordinated goal holding itself: to_json", """
        from nuvra_core.orchestration.agent.goals import ApproachGoal, CoordinatedGoal
        goal = CoordinatedGoal([ApproachGoal("x", target=1)])
        goal.goals.append(goal)
        call = goal.to_json
    """),
    ("coordinated goal holding itself: can_terminate", """
        from nuvra_core.orchestration.agent.goals import CoordinatedGoal
        goal = CoordinatedGoal([])
        goal.goals.append(goal)
        call = goal.can_terminate
    """),
    ("coordinated goal holding itself: success", """
        import asyncio
        from nuvra_core.orchestration.agent.goals import ApproachGoal, CoordinatedGoal
        goal = CoordinatedGoal([ApproachGoal("x", target=1)])
        goal.goals.insert(0, goal)
        call = lambda: asyncio.run(goal.compute_success_criteria({"x": 1}, None))
    """),
    ("connection URLs holding themselves", """
        from nuvra_core.config.drillsecond import TrainerTargetV2Config
        urls = {"redis": "redis://u:p@h"}
        urls["self"] = urls
        call = lambda: TrainerTargetV2Config(connection_urls=urls)
    """),
    ("connection URLs 100,000 deep", f"""
        from nuvra_core.config.drillsecond import TrainerTargetV2Config
        urls = {{"redis": "redis://u:p@h"}}
        for _ in range({DEEP}):
            urls = {{"k": urls}}
        call = lambda: TrainerTargetV2Config(connection_urls=urls)
    """),
]

CHECK = """
try:
    call()
except (ValueError, RecursionError) as exc:
    print("refused:", type(exc).__name__, str(exc)[:200])
else:
    print("accepted")
"""


@pytest.mark.parametrize("source", [s for _, s in ROWS], ids=[i for i, _ in ROWS])
def test_walk_refuses_the_shape(source):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(source) + CHECK], capture_output=True, text=True,
                            timeout=240)
    assert result.returncode >= 0, f"child died of signal {-result.returncode}\n{result.stderr[-4000:]}"
    assert result.returncode == 0, result.stderr[-4000:]
    assert result.stdout.startswith("refused:"), result.stdout
