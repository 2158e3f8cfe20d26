"""Builds the local run's orchestration and writes it as orchestration.json: a selector over two
goal teachers for the demo simulator (examples/demo/sim/server.py), whose readings[0] is the
walker's position.

- "advance" (ApproachGoal): reach position 10, where the simulator ends the episode.
- "hold" (MaintainGoal): stay within 1.5 of position 4.

The selector's class is TeacherSelector of selector.py beside this file.

    python -m nuvra_core.examples.local_run.build_orchestration [--output-dir DIR]
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

SENSORS = ["position", "steps"]
FILE_NAME = "orchestration.json"


def goal_teacher(name, goal):
    from nuvra_core.orchestration.agent.agent import Agent
    from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson

    return Agent(name, AgentTeacherJson, {"type": "AgentTeacherGoal", "config": {
        "impl_cls_data": {"goals": [goal.to_json()], "filtered_sensor_space": ["position"]}}})


def build():
    from nuvra_core.orchestration import Orchestration
    from nuvra_core.orchestration.agent import AgentOrchestrator
    from nuvra_core.orchestration.agent.goals import ApproachGoal, MaintainGoal
    from nuvra_core.orchestration.scenario.scenario import Scenario
    from nuvra_core.orchestration.sensors.sensor import Sensor

    from nuvra_core.examples.local_run.selector import TeacherSelector

    o = Orchestration()
    advance = goal_teacher("advance", ApproachGoal("position", "reach_ten", target=10.0, tolerance=0.5))
    hold = goal_teacher("hold", MaintainGoal("position", "stay_near_four", target=4.0, tolerance=1.5))
    selector = AgentOrchestrator("selector", TeacherSelector, children=[advance, hold])
    for agent in (advance, hold, selector):
        agent.add_scenario(Scenario({}))  # one scenario each: no simulator variable set at an episode's start
    o.add_agent(selector)
    for name in SENSORS:
        o.add_sensor(Sensor(name))
    o.environment_name = "demo-walk"
    return o


def refused(text: str) -> int:
    print(f"error: {text}", file=sys.stderr)
    return 2


def main(argv=None) -> int:
    from nuvra_core import _native
    from nuvra_core.examples.local_run.folders import make_folders, remove_made
    from nuvra_core.examples.local_run.run import OneLineParser
    from nuvra_core.examples.local_run.stopping import gone_current_folder, printable_streams, shown_name

    printable_streams()
    p = OneLineParser(prog="python -m nuvra_core.examples.local_run.build_orchestration",
                      description=__doc__.split("\n\n")[0])
    p.add_argument("--output-dir", default=".",
                   help=f"folder that receives {FILE_NAME}, made when missing (default: ., the current folder)")
    args = p.parse_args(argv)
    # Path("") is the current folder, which the user did not name.
    if not args.output_dir:
        return refused("--output-dir must name a folder, not be empty")
    shown = shown_name(args.output_dir)
    if (gone := gone_current_folder()) is not None:
        return refused(f"the current folder {gone} was deleted: run from a folder that exists")
    folder = Path(args.output_dir)
    path = folder / FILE_NAME
    # The folders this run makes, outermost first: a failed write takes them back.
    made = []
    # Every place that cannot take the file is told before the build, with the option and its value.
    try:
        if folder.exists() and not folder.is_dir():
            return refused(f"--output-dir {shown}: it is a file, not a folder")
        made = make_folders(folder)
    except (NotADirectoryError, FileExistsError):
        return refused(f"--output-dir {shown}: a part of it is a file, not a folder")
    except OSError as e:
        return refused(f"--output-dir {shown}: cannot make it: {e.strerror or e}")
    problem = None
    try:
        if path.is_dir():
            problem = f"{shown_name(str(path))} is a folder, not a file"
        elif not os.access(folder, os.W_OK | os.X_OK) or (path.exists() and not os.access(path, os.W_OK)):
            problem = f"cannot write {shown_name(str(path))}: Permission denied"
    except OSError as e:
        problem = f"cannot write {shown_name(str(path))}: {e.strerror or e}"
    if problem is not None:
        remove_made(made)
        return refused(f"--output-dir {shown}: {problem}")
    try:
        text = json.dumps(build().to_json(), indent=2) + "\n"
        # Replaced whole: a full disk leaves the document that was there, not a part of the new one.
        _native.replace_file(path, text)
    except OSError as e:
        remove_made(made)
        return refused(f"--output-dir {shown}: cannot write {shown_name(str(path))}: {e.strerror or e}")
    except BaseException:
        remove_made(made)
        raise
    print(f"wrote {shown_name(str(path))}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
