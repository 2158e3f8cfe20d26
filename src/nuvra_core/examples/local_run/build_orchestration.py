"""Writes orchestration.json beside this file: a selector over two goal teachers for the demo
simulator (examples/demo/sim/server.py), whose readings[0] is the walker's position.

- "advance" (ApproachGoal): reach position 10, where the simulator ends the episode.
- "hold" (MaintainGoal): stay within 1.5 of position 4.

The selector's class is TeacherSelector of selector.py beside this file. Run from anywhere:
    python -m nuvra_core.examples.local_run.build_orchestration
"""

import json
from pathlib import Path

from nuvra_core.orchestration import Orchestration
from nuvra_core.orchestration.agent import AgentOrchestrator
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.goals import ApproachGoal, MaintainGoal
from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson
from nuvra_core.orchestration.sensors.sensor import Sensor

from nuvra_core.examples.local_run.selector import TeacherSelector

SENSORS = ["position", "steps"]


def goal_teacher(name, goal):
    return Agent(name, AgentTeacherJson, {"type": "AgentTeacherGoal", "config": {
        "impl_cls_data": {"goals": [goal.to_json()], "filtered_sensor_space": ["position"]}}})


def build() -> Orchestration:
    o = Orchestration()
    advance = goal_teacher("advance", ApproachGoal("position", "reach_ten", target=10.0, tolerance=0.5))
    hold = goal_teacher("hold", MaintainGoal("position", "stay_near_four", target=4.0, tolerance=1.5))
    o.add_agent(AgentOrchestrator("selector", TeacherSelector, children=[advance, hold]))
    for name in SENSORS:
        o.add_sensor(Sensor(name))
    o.environment_name = "demo-walk"
    return o


if __name__ == "__main__":
    path = Path(__file__).with_name("orchestration.json")
    path.write_text(json.dumps(build().to_json(), indent=2) + "\n")
    print(f"wrote {path}")
