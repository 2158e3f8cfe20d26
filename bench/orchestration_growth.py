"""How an orchestration's building, training order, validation and drawing grow with its agents, in one run.

Two shapes at 2,000 and 8,000 agents: wide (one selector over that many data-defined teachers)
and deep (a chain of that many selectors over one teacher). Prints the time per agent of
`add_agent()` (the whole shape in one add, into a new orchestration), `get_training_order()`, `validate_graph()`, `draw_text()` and `draw()` (matplotlib's Agg backend,
nothing shown) at each size, and the ratio of the 8,000 figure to the 2,000 one: about 1 when the
work is linear in the agents, 4 when it is quadratic. The two sizes run in alternating rounds
(`paired.py`), so a busy machine slows both sides of a ratio.
"""

import asyncio
import gc
import logging
import statistics
import time
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from nuvra_core.examples.local_run.selector import TeacherSelector  # noqa: E402
from nuvra_core.orchestration import Orchestration  # noqa: E402
from nuvra_core.orchestration.agent import AgentOrchestrator  # noqa: E402
from nuvra_core.orchestration.agent.agent import Agent  # noqa: E402
from nuvra_core.orchestration.agent.goals import ApproachGoal  # noqa: E402
from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson  # noqa: E402
from nuvra_core.orchestration.scenario.scenario import Scenario  # noqa: E402
from paired import alternate, show  # noqa: E402

SIZES = (2_000, 8_000)
GOAL = ApproachGoal("position", "reach_ten", target=10.0, tolerance=0.5).to_json()


def with_scenario(agent):
    agent.add_scenario(Scenario({}))
    return agent


def teacher(name):
    return with_scenario(Agent(name, AgentTeacherJson, {"type": "AgentTeacherGoal", "config": {
        "impl_cls_data": {"goals": [GOAL], "filtered_sensor_space": ["position"]}}}))


def wide(n):
    return with_scenario(AgentOrchestrator("top", TeacherSelector, children=[teacher(f"t{i}") for i in range(n)]))


def deep(n):
    node = teacher("leaf")
    for i in range(n):
        node = with_scenario(AgentOrchestrator(f"s{i}", TeacherSelector, children=[node]))
    return node


def drawn(o):
    o.draw()
    plt.close("all")


OPERATIONS = {
    "get_training_order": lambda o: o.get_training_order(),
    "validate_graph": lambda o: o.validate_graph(),
    "draw_text": lambda o: o.draw_text(),
    "draw": drawn,
}


ROUNDS = 7


def initialised(shape, n):
    o = Orchestration()
    o.add_agent(shape(n))
    asyncio.run(o.init())
    return o


def per_agent(o, operation):
    """Seconds per node of the graph for one call, the collector kept out of it as timeit keeps it:
    a collection costs as much as everything alive (the other orchestration too), not this call's work."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        operation(o)
        return (time.perf_counter() - start) / len(o.graph)
    finally:
        gc.enable()


def added_per_agent(tree, n):
    """Seconds per agent for adding the whole shape to a new orchestration, the collector kept out."""
    o = Orchestration()
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        o.add_agent(tree)
        return (time.perf_counter() - start) / (n + 1)
    finally:
        gc.enable()


def main():
    logging.disable(logging.WARNING)  # matplotlib's show on Agg says it shows nothing
    warnings.simplefilter("ignore")
    small, large = SIZES
    for label, shape in (("wide", wide), ("deep", deep)):
        trees = shape(small), shape(large)
        for tree, n in zip(trees, SIZES):  # warm-up; every scenario is in place from here on
            added_per_agent(tree, n)
        pairs = alternate(lambda: added_per_agent(trees[1], large), lambda: added_per_agent(trees[0], small), ROUNDS)
        times = f"{small // 1000}k {statistics.median(pairs.base) * 1e6:.1f} us/agent, " \
                f"{large // 1000}k {statistics.median(pairs.kit) * 1e6:.1f} us/agent"
        show(f"{label} add_agent {large // 1000}k/{small // 1000}k per agent", pairs, f"  ({times})")
        pair = initialised(shape, small), initialised(shape, large)
        for name, operation in OPERATIONS.items():
            for o in pair:  # warm-up: matplotlib's fonts and caches, the first figure
                operation(o)
            pairs = alternate(lambda: per_agent(pair[1], operation), lambda: per_agent(pair[0], operation), ROUNDS)
            times = f"{small // 1000}k {statistics.median(pairs.base) * 1e6:.1f} us/agent, " \
                    f"{large // 1000}k {statistics.median(pairs.kit) * 1e6:.1f} us/agent"
            show(f"{label} {name} {large // 1000}k/{small // 1000}k per agent", pairs, f"  ({times})")


if __name__ == "__main__":
    main()
