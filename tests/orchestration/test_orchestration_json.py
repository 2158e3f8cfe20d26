"""The orchestration document: key order, version and id handling, first-version keys and round trips of every kind."""

import asyncio
import json
import re
import shutil
import socket
import sys
import textwrap
import threading

import pytest
from pydantic import ValidationError

from nuvra_core.examples.local_run.selector import TeacherSelector
from nuvra_core.networking.textunpacker import DeserializerJson
from nuvra_core.orchestration import Orchestration, OrchestrationSchema
from nuvra_core.orchestration.agent import AgentGroup, AgentOrchestrator
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedSet, AgentPopulation
from nuvra_core.orchestration.agent.goals import MaximizeGoal, MinimizeGoal
from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson
from nuvra_core.orchestration.perceptor import Perceptor
from nuvra_core.orchestration.scenario import Scenario
from nuvra_core.orchestration.sensors.sensor import Sensor
from nuvra_core.settings import get_nuvra_core_version

from .agent.choirbrain import coaches
from .orchestration_kinds import Coach, Depth, Drive, Steer

KEYS = ["id", "agents", "agents_coordinated", "batonhands", "squadsets", "sensors", "perceptors", "graph", "version"]


def with_scenario(agent):
    agent.add_scenario(Scenario({"x": 1}))
    return agent


def data_teacher(name):
    goals = [MaximizeGoal("speed", "fast", scale=2).to_json(), MinimizeGoal("lap", "short", stop_steps=9).to_json()]
    return with_scenario(Agent(name, AgentTeacherJson, {"type": "AgentTeacherGoal", "config": {
        "impl_cls_data": {"goals": goals, "filtered_sensor_space": ["speed"]}}}))


def every_kind():
    """A selector tree over a teacher, a controller and a data-defined teacher, a group, a set, a population."""
    o = Orchestration()
    drive, steer, scripted = with_scenario(Agent("drive", Drive)), with_scenario(Agent("steer", Steer)), data_teacher("g")
    inner = with_scenario(AgentOrchestrator("inner", Drive, children=[steer, scripted]))
    o.add_agent(with_scenario(AgentOrchestrator("top", Drive, children=[drive, inner])))
    o.add_agent(AgentGroup(with_scenario(Agent("m1", Drive)), with_scenario(Agent("m2", Drive))))
    o.add_agent(with_scenario(AgentCoordinatedSet("team", Coach, agents=[with_scenario(Agent("t1", Drive))])))
    o.add_coordinated_agent(AgentPopulation("crowd", Drive))
    o.add_sensor(Sensor("speed"))
    o.add_perceptor(Perceptor("depth", Depth))
    o.environment_name, o.agent_to_train = "track", "drive"
    return o


def classes(value):
    """The document with every class record replaced by the class it rebuilds."""
    if isinstance(value, dict):
        if {"cls_name", "cls_module", "cls_src"} <= value.keys():
            return ("class", DeserializerJson.deserialize_cls(value))
        return {k: classes(v) for k, v in value.items()}
    if isinstance(value, list):
        return [classes(v) for v in value]
    return value


def test_an_empty_orchestration_writes_the_keys_in_order():
    o = Orchestration()
    doc = o.to_json()
    assert list(doc) == KEYS and doc["version"] == get_nuvra_core_version()
    assert doc["graph"] == {"directed": True, "multigraph": False, "graph": [], "nodes": [], "adjacency": []}
    o.environment_name = "track"
    assert list(o.to_json()) == KEYS + ["environment_name"]


def test_every_kind_round_trips_through_text():
    o = every_kind()
    first = o.to_json()
    assert [e["name"] for e in first["agents"]] == ["drive", "steer", "g"]
    assert [e["name"] for e in first["batonhands"]] == ["top", "inner"]
    assert [e.get("name") for e in first["agents_coordinated"]] == ["team", "crowd"]
    assert first["graph"]["adjacency"][3] == [{"id": "drive"}, {"id": "inner"}]
    loaded = Orchestration.from_json(json.loads(json.dumps(first)))
    again = loaded.to_json()
    assert classes(again) == classes(first) and list(again) == KEYS + ["environment_name", "agent_to_train"]
    assert loaded.id == o.id and list(loaded.graph.nodes) == list(o.graph.nodes)
    assert list(loaded.graph.edges) == list(o.graph.edges)
    assert type(loaded.agents["g"].get_impl_cls_instance().goals[0]) is MaximizeGoal
    assert type(loaded.agents_coordinated["crowd"]) is AgentPopulation
    assert type(loaded.squadsets[0]) is AgentGroup and type(loaded.perceptors[0]) is Perceptor
    # the set's members are still records before init; they are found by name all the same
    assert loaded.has_node_with_name("t1") and not loaded.has_node_with_name("nobody")


def test_the_duplicate_first_version_keys_are_not_written():
    doc = every_kind().to_json()
    assert not {"skills", "skills_coordinated", "skill_selectors", "skill_groups"} & doc.keys()


def test_a_first_version_document_loads_as_current():
    doc = every_kind().to_json()
    old = json.loads(json.dumps(doc))
    for new, first in [("agents", "skills"), ("agents_coordinated", "skills_coordinated"),
                       ("batonhands", "skill_selectors"), ("squadsets", "skill_groups")]:
        old[first] = old.pop(new)
    for entry in old["skills"]:
        entry["type"] = entry["type"].replace("Agent", "Skill")
    loaded = Orchestration.from_json(old)
    assert classes(loaded.to_json()) == classes(doc)
    # where both forms are present, the current key wins
    both = dict(doc, skills=[{"name": "ghost", "type": "SkillTeacher"}])
    assert list(Orchestration.from_json(both).agents) == ["drive", "steer", "g"]
    assert old["skills"][0]["type"] == "SkillTeacher"  # the caller's document is not changed


@pytest.mark.parametrize(
    "given, canonical",
    [
        ("0E0A8C5B-9C0B-4D28-9E43-0F5C1B2A3D4E", "0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e"),
        ("0e0a8c5b9c0b4d289e430f5c1b2a3d4e", "0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e"),
        ("{0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e}", "0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e"),
    ],
)
def test_ids_come_back_canonical(given, canonical):
    assert Orchestration.from_json({"id": given}).id == canonical


@pytest.mark.parametrize(
    "version, ignore, error",
    [
        (None, True, None),
        (None, False, "Agent version mismatch. Expected '{v}', got ''"),
        ("9.9.9", 0, "Agent version mismatch. Expected '{v}', got '9.9.9'"),
        ("9.9.9", "yes", None),
        ("{v}", False, None),
    ],
)
def test_version_handling(version, ignore, error):
    current = get_nuvra_core_version()
    doc = {"id": "0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e"}
    if version is not None:
        doc["version"] = version.format(v=current)
    if error is None:
        assert Orchestration.from_json(doc, ignore).get_all_agents() == []
    else:
        with pytest.raises(ValueError) as caught:
            Orchestration.from_json(doc, ignore_version=ignore)
        assert str(caught.value) == error.format(v=current)


def test_reader_details():
    entry = Agent("a", Drive).to_json()
    later = dict(Agent("a", Steer).to_json())
    nameless = {k: v for k, v in Agent("n", Drive).to_json().items() if k != "name"}
    o = Orchestration.from_json({"id": "0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e", "agents": [entry, later, nameless],
                                 "graph": {"anything": 1}, "unknown": True})
    assert list(o.agents) == ["a", ""] and o.agents["a"].get_impl_cls() is Steer
    assert list(o.graph.nodes) == ["a", o.agents[""].get_name()]
    assert o.agents["a"].get_scenarios() == []  # the reader adds no defaults


@pytest.mark.parametrize(
    "data, error",
    [
        ([], TypeError),
        ({}, ValidationError),
        ({"id": 5}, ValidationError),
        ({"id": "x", "agents": [1]}, ValidationError),
        ({"id": "0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e", "graph": []}, ValidationError),
        ({"id": "not-a-uuid"}, ValueError),
        ({"id": "0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e", "agents": [{"name": "a", "type": "Nope"}]}, Exception),
    ],
)
def test_bad_documents(data, error):
    with pytest.raises(error):
        Orchestration.from_json(data)


def test_schema_writer_and_hook():
    o = every_kind()
    model = OrchestrationSchema.from_orchestration(o)
    assert type(model) is OrchestrationSchema and model.skills is None
    assert OrchestrationSchema._normalize_v1({"id": "x"}) == {"id": "x", "version": ""}
    with pytest.raises(TypeError):
        OrchestrationSchema._normalize_v1(["id"])
    assert isinstance(OrchestrationSchema.from_json(o.to_json()), Orchestration)


def test_a_selector_over_two_goal_teachers_loads_from_its_file_and_runs(tmp_path):
    o = Orchestration()
    top = with_scenario(AgentOrchestrator("top", Drive, children=[data_teacher("left"), data_teacher("right")]))
    o.add_agent(top)
    o.export(str(tmp_path / "doc"))
    loaded = Orchestration.load(str(tmp_path / "doc"))
    asyncio.run(loaded.init())
    assert loaded.get_training_order() == [["left", "right"]] and loaded.get_top_agent().get_name() == "top"
    teacher = loaded.agents["left"].get_impl_cls_instance()
    reward = asyncio.run(teacher.compute_reward({"speed": 1.0, "lap": 2.0}, None, None))
    assert reward == asyncio.run(data_teacher("x").get_impl_cls_instance().compute_reward(
        {"speed": 1.0, "lap": 2.0}, None, None))


# --- classes by value and the interpreter that wrote them ---

HERE = "%d.%d" % sys.version_info[:2]


def noted(value, version):
    """The document with the interpreter of every record that carries code set to `version` ("gone": no key)."""
    if isinstance(value, dict):
        if "cls_src" in value:
            out = dict(value)
            if out.get("cls_python") is not None:
                out.pop("cls_python")
                if version != "gone":
                    out["cls_python"] = version
            return out
        return {k: noted(v, version) for k, v in value.items()}
    if isinstance(value, list):
        return [noted(v, version) for v in value]
    return value


REFUSED = "Could not load the orchestration document, as classes it carries by value cannot run here: "
REMEDY = ("; a class carried by value holds bytecode that only the CPython version that wrote it can run: write it "
          f"again with CPython {HERE}")


@pytest.mark.parametrize(
    "version, why",
    [("3.99", f"it was written with CPython 3.99 and this is CPython {HERE}"),
     ("gone", "its record does not say which CPython wrote it (it has no \"cls_python\", as records of older kits) "
              f"and this is CPython {HERE} (add \"cls_python\": \"{HERE}\" to the record only if CPython {HERE} "
              "wrote it)")],
    ids=["another version", "no version"],
)
def test_a_document_of_another_interpreter_is_refused_in_one_error_naming_both(tmp_path, caplog, version, why):
    document = noted(every_kind().to_json(), version)
    (tmp_path / "doc.json").write_text(json.dumps(document))
    for load in (lambda: Orchestration.from_json(document), lambda: Orchestration.load(str(tmp_path / "doc.json"))):
        caplog.clear()
        with pytest.raises(ValueError) as caught:
            load()
        # Every class by value once, in the order met; the data-defined teacher's kit class is not one.
        assert str(caught.value) == REFUSED + f"'Skill', 'Steer', 'TeamCoach', 'Depth' ({why})" + REMEDY
        assert not [r for r in caplog.records if r.name != "nuvra_core.orchestration.orchestration"]  # nothing built


def test_mixed_records_are_named_by_reason():
    document = every_kind().to_json()
    document["perceptors"] = noted(document["perceptors"], "3.11")
    document["agents_coordinated"] = noted(document["agents_coordinated"], "gone")
    with pytest.raises(ValueError) as caught:
        Orchestration.from_json(document)
    text = str(caught.value)
    assert text.startswith(REFUSED + "'TeamCoach', 'Skill' (its record does not say which CPython wrote it")
    assert f"; 'Depth' (it was written with CPython 3.11 and this is CPython {HERE}); " in text


@pytest.mark.parametrize("version", [None, "gone", "3.99"], ids=["null", "no key", "another version"])
def test_kit_classes_alone_load_whatever_the_document_notes(version):
    o = Orchestration()
    o.add_agent(with_scenario(AgentOrchestrator("top", TeacherSelector, children=[data_teacher("left")])))
    document = o.to_json()
    records = list(_records(document))
    assert records and all(r["cls_python"] is None for r in records)
    for r in records:
        if version == "gone":
            del r["cls_python"]
        else:
            r["cls_python"] = version
    assert Orchestration.from_json(document).to_json() == o.to_json()


def _records(value):
    if isinstance(value, dict):
        if "cls_src" in value:
            yield value
        else:
            for v in value.values():
                yield from _records(v)
    elif isinstance(value, list):
        for v in value:
            yield from _records(v)


def test_a_document_of_this_interpreter_loads():
    document = every_kind().to_json()
    assert {r["cls_python"] for r in _records(document)} == {HERE, None}
    assert classes(Orchestration.from_json(document).to_json()) == classes(document)


# --- users' own classes through a document written and read in fresh processes ---

HOOKS = '''
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher

class Hooks(AgentTeacher):
    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def filtered_sensor_space(self):
        return []

    async def transform_action(self, transformed_sensors, action):
        return action
'''

# Each defines the teacher class `Pilot` in the writing process; the reader has neither the module nor the script.
USER_CLASSES = {
    "module": ("from userpilots import Pilot", HOOKS + '''
class Pilot(Hooks):
    gain = 7.0

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return self.gain + sim_reward
''', 7.5),
    "__main__": (HOOKS + '''
class Pilot(Hooks):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return 2.0 + sim_reward
''', "", 2.5),
    "closure": (HOOKS + '''
def make(offset):
    class Pilot(Hooks):
        async def compute_reward(self, transformed_sensors, action, sim_reward):
            return offset + sim_reward
    return Pilot

Pilot = make(40.0)
''', "", 40.5),
    "slots": (HOOKS + '''
class Pilot(Hooks):
    __slots__ = ("gain",)

    def __init__(self):
        super().__init__()
        self.gain = 3.0

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return self.gain + sim_reward
''', "", 3.5),
    "private slots": (HOOKS + '''
class Pilot(Hooks):
    __slots__ = ("__gain", "__offset")

    def __init__(self):
        super().__init__()
        self.__gain, self.__offset = 5.0, 1.0

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return self.__gain + self.__offset + sim_reward
''', "", 6.5),
    "private slot in a module": ("from userpilots import Pilot", HOOKS + '''
class Pilot(Hooks):
    __slots__ = "__gain"

    def __init__(self):
        super().__init__()
        self.__gain = 8.0

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return self.__gain + sim_reward
''', 8.5),
    "metaclass": (HOOKS + '''
class Tagged(type(Hooks)):
    def __new__(mcls, name, bases, namespace):
        namespace.setdefault("gain", 11.0)
        return super().__new__(mcls, name, bases, namespace)

class Pilot(Hooks, metaclass=Tagged):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return type(self).gain + sim_reward
''', "", 11.5),
}

WRITE = '''
import json, sys
from nuvra_core.orchestration import Orchestration
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.scenario import Scenario

pilot = Agent("pilot", Pilot)
pilot.add_scenario(Scenario({"x": 1}))
pilot.set_checkpoint_uri("/runs/pilot")
o = Orchestration()
o.add_agent(pilot)
with open(sys.argv[1], "w") as f:
    json.dump(o.to_json(), f)
'''

READ = '''
import asyncio, json, sys
from nuvra_core.orchestration import Orchestration

with open(sys.argv[1]) as f:
    pilot = Orchestration.from_json(json.load(f)).agents["pilot"]
impl = pilot.get_impl_cls_instance()
reward = asyncio.run(impl.compute_reward({}, None, 0.5))
print(json.dumps({"reward": reward, "class": type(impl).__name__, "checkpoint": pilot.get_checkpoint_uri()}))
'''


def run_python(directory, source, *args):
    import subprocess

    script = directory / "main.py"
    script.write_text(source)
    done = subprocess.run([sys.executable, str(script), *args], cwd=directory, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


@pytest.mark.parametrize("main, module, reward", USER_CLASSES.values(), ids=list(USER_CLASSES))
def test_user_classes_round_trip_through_fresh_processes(tmp_path, main, module, reward):
    writer, reader = tmp_path / "writer", tmp_path / "reader"
    writer.mkdir()
    reader.mkdir()
    if module:
        (writer / "userpilots.py").write_text(module)
    document = tmp_path / "orchestration.json"
    run_python(writer, main + WRITE, str(document))
    read = json.loads(run_python(reader, READ, str(document)))
    assert read == {"reward": reward, "class": "Pilot", "checkpoint": "/runs/pilot"}


def unstorable(kind, cls):
    o = Orchestration()
    for i in range(20):
        o.add_agent(with_scenario(Agent(f"fine{i}", Drive)))
    if kind == "agent":
        o.add_agent(with_scenario(Agent("stuck", cls)))
    elif kind == "selector":
        o.add_agent(with_scenario(AgentOrchestrator("stuck", cls, children=["fine0", "fine1"])))
    elif kind == "coordinated set":
        o.add_agent(with_scenario(AgentCoordinatedSet("stuck", cls, agents=[with_scenario(Agent("m", Drive))])))
    else:
        o.add_perceptor(Perceptor("stuck", cls))
    return o


@pytest.fixture
def handles(tmp_path):
    """What a user's class may hold that no document can carry: a lock, an open file, a socket."""
    (tmp_path / "credentials").write_text("SECRET-TOKEN")
    with open(tmp_path / "credentials") as creds, socket.socket() as sock:
        yield {"lock": (threading.Lock(), "cannot pickle '_thread.lock' object"),
               "open file": (creds, HANDLE.format("_io.TextIOWrapper")),
               "file in a dict": ({"token": creds}, HANDLE.format("_io.TextIOWrapper")),
               "socket": (sock, HANDLE.format("socket.socket"))}


HANDLE = "it is an open file, socket or other handle ('{}'), which a document never carries"


@pytest.mark.parametrize("held", ["lock", "open file", "file in a dict", "socket"])
@pytest.mark.parametrize("kind, base", [("agent", Drive), ("selector", Drive), ("coordinated set", Coach),
                                        ("perceptor", Depth)])
def test_a_class_that_cannot_be_stored_is_named_with_its_owner_and_attribute(handles, held, kind, base):
    value, why = handles[held]
    cls = type("Holding", (base,), {"guard": value, "__module__": __name__})
    o = unstorable(kind, cls)
    with pytest.raises(TypeError) as caught:
        o.to_json()
    assert str(caught.value) == (f"Could not store the class '{__name__}.Holding' of {kind} 'stuck': its attribute "
                                 f"'guard' cannot be pickled: {why}")
    assert str(caught.value.__cause__.__cause__) == why


def test_a_handle_in_a_base_class_names_the_base(handles):
    base = type("Keeper", (Drive,), {"creds": handles["open file"][0], "__module__": __name__})
    cls = type("Pilot", (base,), {"get_base": lambda self: base, "__module__": __name__})
    with pytest.raises(TypeError, match=f"its attribute 'creds' \\(of its base '{__name__}.Keeper'\\) cannot be "):
        unstorable("agent", cls).to_json()


# --- whole documents through fresh processes: what comes back, and what is refused when saving ---

# The writer has the coordinated-agent tests' classes as a module of its own, which the reader lacks.
KINDS = '''
from coaches import Skill as Pilot, TeamCoach as Coach
from nuvra_core.orchestration import Orchestration
from nuvra_core.orchestration.agent import AgentGroup
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedSet, AgentPopulation
from nuvra_core.orchestration.scenario import Scenario
from nuvra_core.orchestration.sensors.sensor import Sensor


def made(entity):
    entity.add_scenario(Scenario({"x": 1}))
    return entity


o = Orchestration()
'''

# The lines build `o` in the writer; any error there or in saving is its refusal.
WRITE_WHOLE = '''
import json, sys
try:
{lines}
    document = o.to_json()
except Exception as e:
    print(json.dumps({{"refused": f"{{type(e).__name__}}: {{e}}"}}))
else:
    with open(sys.argv[1], "w") as f:
        json.dump(document, f)
    print(json.dumps({{"saved": True}}))
'''

READ_BACK = '''
import json, sys
from nuvra_core.orchestration import Orchestration

with open(sys.argv[1]) as f:
    o = Orchestration.from_json(json.load(f))


def location(member):  # a set's members stay records until it is initialised
    return member.get_checkpoint_uri() if hasattr(member, "get_checkpoint_uri") else member.config.model.checkpoint_uri


def members(entity):
    return entity.get_agents() if hasattr(entity, "get_agents") else [entity.get_agent()]


print(json.dumps({
    "checkpoints": {name: [location(entity)] + [location(m) for m in members(entity)]
                    for name, entity in o.agents_coordinated.items()},
    "sensed": [s.sense({"x": -16.0}) for s in o.sensors],
}))
'''

# The writer's lines after KINDS, and what the reader finds (or a pattern of the writer's refusal).
DOCUMENTS = {
    "set and population checkpoints": ('''
team = made(AgentCoordinatedSet("team", Coach, agents=[made(Agent("t1", Pilot)), made(Agent("t2", Pilot))]))
crowd = made(AgentPopulation("crowd", Pilot))
far = made(AgentCoordinatedSet("far", Coach, agents=[made(Agent("f1", Pilot))]))
for entity in (team, crowd, far):
    o.add_agent(entity)
team.restore_from_checkpoint("/runs/team-7")
crowd.restore_from_checkpoint("/runs/crowd-3")
far.set_checkpoint_uri("http://127.0.0.1:9/far.tar.gz")
''', {"checkpoints": {"team": ["/runs/team-7"] * 3, "crowd": ["/runs/crowd-3"] * 2,
                     "far": ["http://127.0.0.1:9/far.tar.gz"] * 2}, "sensed": []}),
    "sensor mapping of np and json": ('''
import json
import numpy as np
o.add_sensor(Sensor("speed", sensor_mapping=lambda s: float(np.sqrt(abs(s["x"]))) + len(json.dumps([1]))))
''', {"checkpoints": {}, "sensed": [7.0]}),
    "sensor mapping of the script's names": ('''
GAIN = 3
o.add_sensor(Sensor("speed", sensor_mapping=lambda s: s["x"] * GAIN))
''', r"ValueError: Sensor 'speed' cannot be saved: its mapping .* uses 'GAIN' from where it was written, "),
    "an open file held by the class": ('''
Pilot.creds = open(__file__)
o.add_agent(made(Agent("pilot", Pilot)))
''', r"TypeError: Could not store the class 'coaches\.Skill' of agent 'pilot': its attribute 'creds' cannot be "
     r"pickled: it is an open file, socket or other handle \('_io\.TextIOWrapper'\)"),
    "a lock held by a member's class": ('''
import threading
Pilot.guard = threading.Lock()
o.add_agent(made(AgentCoordinatedSet("team", Coach, agents=[made(Agent("t1", Pilot))])))
''', r"TypeError: Could not store the class 'coaches\.Skill' of agent 't1': its attribute 'guard' cannot be "
     r"pickled: cannot pickle '_thread\.lock' object$"),
    "a name taken by another kind": ('''
o.add_agent(made(Agent("nav", Pilot)))
o.add_agent(AgentGroup(made(Agent("g", Pilot)), made(Agent("nav", Pilot))))
''', r"ValueError: Could not add member 'nav' of group 'sg-\[g,nav\]': agent 'nav' already has that name"),
    "the empty name where it makes a folder": ('''
o.add_agent(made(Agent("", Pilot)))
o.set_active_directory("/runs")
''', r"ValueError: agent name '' cannot name a path inside a directory: the empty name"),
}


@pytest.mark.parametrize("case", list(DOCUMENTS))
def test_whole_documents_round_trip_through_fresh_processes_or_are_refused_when_saved(tmp_path, case):
    lines, expected = DOCUMENTS[case]
    writer, reader = tmp_path / "writer", tmp_path / "reader"
    writer.mkdir()
    reader.mkdir()
    shutil.copy(coaches.__file__, writer / "coaches.py")
    document = tmp_path / "orchestration.json"
    source = KINDS + WRITE_WHOLE.format(lines=textwrap.indent(lines.strip("\n"), "    "))
    written = json.loads(run_python(writer, source, str(document)).splitlines()[-1])
    if isinstance(expected, str):
        assert re.match(expected, written.get("refused", "")), written
        assert not document.exists()
        return
    assert written == {"saved": True}
    assert json.loads(run_python(reader, READ_BACK, str(document))) == expected
