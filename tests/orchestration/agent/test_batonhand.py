"""AgentOrchestrator: kinds, options and keys, children, the creation event, the document and its directory form."""

import asyncio
import json
import pickle
import threading

import pytest

from nuvra_core.config.brainkind import AgentDirector, OrchestratorOrderType, OrchestratorRepeatType
from nuvra_core.config.brainsetup import AgentOrchestratorOptions, AgentOrchestratorSchema
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.batonhand import AgentOrchestrator
from nuvra_core.orchestration.agent.helmbrain import AgentController
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher
from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson
from nuvra_core.singletons.telemetry import telemetry
from nuvra_core.spaces import Discrete


class Teacher(AgentTeacher):
    made = 0

    def __init__(self):
        type(self).made += 1
        super().__init__()

    async def compute_reward(self, transformed_sensors, action, sim_reward): ...
    async def compute_success_criteria(self, transformed_sensors, action): ...
    async def transform_action(self, transformed_sensors, action): ...
    async def filtered_sensor_space(self): ...


class Controller(AgentController):
    async def compute_action(self, transformed_sensors, action): ...
    async def filtered_sensor_space(self): ...
    async def compute_success_criteria(self, transformed_sensors, action): ...
    async def compute_termination(self, transformed_sensors, action): ...


class Both(Controller, Teacher):
    pass


class Unpicklable(Teacher):
    lock = threading.Lock()  # cloudpickle cannot carry a lock by value


@pytest.fixture
def events(monkeypatch):
    seen = []
    monkeypatch.setattr(telemetry, "track", lambda name, properties: seen.append((name, properties)))
    return seen


@pytest.mark.parametrize("impl, kind", [(Teacher, AgentDirector.ORCHESTRATOR),
                                        (Controller, AgentDirector.ORCHESTRATOR_CONTROLLER),
                                        (Both, AgentDirector.ORCHESTRATOR)], ids=["teacher", "controller", "both"])
def test_kind_by_subclass_without_an_instance(events, impl, kind):
    made = Teacher.made
    selector = AgentOrchestrator("sel", impl)
    assert selector.config.type is kind and Teacher.made == made
    assert isinstance(selector.brainsetup, AgentOrchestratorOptions) and selector.brainsetup is selector.config.config
    assert selector.get_children() == [] and selector.is_fixed_order() and not selector.is_repeat()
    assert selector.needs_warmup() is False and selector.get_name() == "sel" == selector.config.name
    assert selector.id.startswith("agent-orchestrator-") and len(selector.id) == len("agent-orchestrator-") + 36
    assert (selector.current_agent_selection_index, selector.current_selection, selector.done_training) == (0, 0, False)
    assert events == [("orchestrator_kill_created", {
        "id": selector.id, "agent_name": "sel", "impl_cls": {"cls_name": impl.__name__, "cls_module": __name__}})]


def test_unknown_class_and_bad_names(events):
    for impl, shown in ((object, "'object'"), ("not-a-class", "''not-a-class''"), (None, "'None'")):
        with pytest.raises(Exception) as caught:
            AgentOrchestrator("sel", impl)
        assert str(caught.value) == (f"Selector 'sel': Unknown implementation class {shown}: expected a class "
                                     "derived from AgentTeacher or AgentController")
        assert str(caught.value.__cause__).startswith("Unknown implementation class")
    with pytest.raises(TypeError, match="'name' must be str"):
        AgentOrchestrator(b"sel", Teacher)
    assert events == []


def test_unpicklable_class_still_builds_and_its_event_names_it_only(events):
    selector = AgentOrchestrator("sel", Unpicklable)
    assert events[0][1]["impl_cls"] == {"cls_name": "Unpicklable", "cls_module": __name__}
    assert selector.impl_cls is Unpicklable


def test_option_keys(events):
    selector = AgentOrchestrator("s", Controller, train_batch_size=512, children=["a"], needs_warmup="yes",
                                 fixed_order=False, repeat=1)
    assert selector.brainsetup.learning.train_batch_size == 4000  # a programmed selector ignores learning keys
    assert selector.get_children() == ["a"] and selector.needs_warmup() is True
    assert selector.brainsetup.order_type is OrchestratorOrderType.VARIABLE and selector.is_repeat()
    learned = AgentOrchestrator("t", Teacher, train_batch_size=512, fc_layers=[8], repeat=None)
    assert learned.brainsetup.learning.train_batch_size == 512 and learned.brainsetup.model.fc_layers == [8]
    assert learned.brainsetup.repeat_type is OrchestratorRepeatType.ONCE
    with pytest.raises(TypeError, match="'children' must be list"):
        AgentOrchestrator("u", Teacher, children=("a",))


def test_config_forms(events):
    mapping = {"name": "given", "type": "AgentOrchestrator", "config": {"children": ["x"]}}
    from_mapping = AgentOrchestrator("named", Teacher, mapping)
    assert from_mapping.get_name() == "named" and mapping["name"] == "given" and from_mapping.get_children() == ["x"]
    record = AgentOrchestratorSchema(name="r", type="AgentOrchestratorController")
    shared = AgentOrchestrator("s", Controller, record)
    assert shared.config is record and record.name == "s"
    # a record naming its kind without options gets the defaults instead of crashing every later call
    assert isinstance(shared.brainsetup, AgentOrchestratorOptions) and shared.get_children() == []
    assert shared.is_fixed_order() and str(shared) == "AgentOrchestratorOrder (order: OrchestratorOrderType.FIXED): (s)"
    assert shared.is_controller() is True
    record.type = "AgentOrchestratorController"  # the plain text is not the member
    assert shared.is_controller() is False
    shared.brainsetup.order_type = "fixed"
    assert shared.is_fixed_order()


def test_children(events):
    child = Agent("child", Controller)
    selector = AgentOrchestrator("s", Teacher)
    selector.add_child(child)
    selector.add_child("b")
    assert selector.get_children() == ["child", "b"]
    listed = [child, "n"]
    selector.set_children(listed)
    listed.append("later")
    held = selector.get_children()
    assert held == [child, "n"]
    selector.make_children_by_reference()
    assert selector.get_children() == ["child", "n"] and held == [child, "n"]
    selector.get_children().append("c")
    assert selector.get_action_space() == Discrete(3)


def test_init(events):
    selector = AgentOrchestrator("s", Teacher)
    with pytest.raises(Exception, match="A orchestrator agent requires atleast 1 child to be added"):
        asyncio.run(selector.init())
    selector.add_child("a")
    assert asyncio.run(selector.init()) is None


def test_context_manager_shares_the_record(events):
    selector = AgentOrchestrator("s", Teacher)
    made = Teacher.made
    with selector as inner:
        inner.add_child("a")
    assert inner is not selector and inner.id != selector.id and selector.get_children() == ["a"]
    assert len(events) == 2 and Teacher.made == made
    with pytest.raises(KeyError):
        with selector:
            raise KeyError("x")


@pytest.mark.parametrize("order, text", [(True, "FIXED"), (False, "VARIABLE")])
def test_text_form(events, order, text):
    assert str(AgentOrchestrator("a", Teacher, fixed_order=order)) == \
        f"AgentOrchestratorOrder (order: OrchestratorOrderType.{text}): (a)"


def test_document_round_trip(events):
    selector = AgentOrchestrator("s", Teacher, children=["a", "b"], needs_warmup=True, fixed_order=False)
    data = selector.to_json()
    assert list(data) == ["name", "type", "config"] and data["config"]["children"] == ["a", "b"]
    assert data["config"]["learning"]["needs_warmup"] is True and "needs_warmup" not in data["config"]
    assert data["config"]["impl_cls"]["cls_name"] == "Teacher" and data["config"]["remote_address"] is None
    rebuilt = AgentOrchestrator.from_json(data)
    assert rebuilt.id != selector.id and rebuilt.needs_warmup() and rebuilt.get_children() == ["a", "b"]
    again = rebuilt.to_json()
    again["config"].pop("impl_cls"), data["config"].pop("impl_cls")
    assert again == data


@pytest.mark.parametrize("tag, kind", [("SkillSelector", AgentDirector.ORCHESTRATOR),
                                       ("SkillSelectorController", AgentDirector.ORCHESTRATOR_CONTROLLER)])
def test_first_version_tags(events, tag, kind):
    data = AgentOrchestrator("s", Controller).to_json()
    data["type"] = tag
    assert AgentOrchestrator.from_json(data).config.type is kind


def test_goal_remote_and_address_documents(events):
    goal = AgentOrchestrator.from_json({"name": "g", "type": "AgentOrchestratorGoal"})
    assert goal.impl_cls is AgentTeacherJson and goal.get_children() == [] and goal.is_fixed_order()
    remote = AgentOrchestrator("r", Teacher, {"type": "AgentOrchestrator",
                                              "config": {"remote_address": "http://127.0.0.1:9"}})
    written = remote.to_json()
    assert written["config"]["impl_cls"] is None and written["config"]["remote_address"] == "http://127.0.0.1:9"
    read = AgentOrchestrator.from_json(written)
    assert read.impl_cls is None and read.brainsetup.remote_address == "http://127.0.0.1:9"
    address = AgentOrchestrator.from_json({"type": "AgentOrchestrator", "config": {"impl_cls": "http://h/impl"}})
    assert address.impl_cls == "http://h/impl"
    # the address text is written as itself, not as the record of str
    assert address.to_json()["config"]["impl_cls"] == "http://h/impl"


def test_reading_leaves_the_callers_mapping_unchanged(events):
    data = AgentOrchestrator("s", Teacher, children=["a"]).to_json()
    data["config"]["model_io"] = {"action_space": {"type": "Discrete", "n": 2}}
    first = AgentOrchestrator.from_json(data)
    assert data["config"]["model_io"] == {"action_space": {"type": "Discrete", "n": 2}}
    second = AgentOrchestrator.from_json(data)
    assert first.brainsetup.model_io.action_space == second.brainsetup.model_io.action_space == Discrete(2)


@pytest.mark.parametrize("data, error, text", [
    ({"type": "AgentTeacher"}, Exception, "Trying to construct a Agent with unsupported type: 'AgentTeacher'"),
    ({"type": "AgentOrchestrator"}, TypeError, r"^deserialize_cls\(\) argument 'data' must be dict, not NoneType$"),
    ({"type": "AgentOrchestrator", "config": {"impl_cls": {}}}, ValueError, "no name was found"),
    ({"type": "AgentOrchestrator", "config": {"impl_cls": "ftp://x"}}, TypeError,
     r"^deserialize_cls\(\) argument 'data' must be dict, not str$"),
    ({"name": "s"}, ValueError, "AgentOrchestrator document lacks the required key 'type'"),
    ({"type": "AgentOrchestratorGoal", "config": {"model_io": None}}, TypeError, "must be a mapping"),
    (None, TypeError, "'data' must be dict"),
])
def test_from_json_errors(events, data, error, text):
    with pytest.raises(error, match=text):
        AgentOrchestrator.from_json(data)


def test_to_json_of_another_kind_and_of_object_children(events):
    selector = AgentOrchestrator("s", Teacher)
    selector.config.type = AgentDirector.TEACHER
    with pytest.raises(Exception, match=r"Trying to serialize a Agent \(name: 's'\) without a valid implementation"):
        selector.to_json()
    # Children given as agents are written by name, and the selector keeps its agents: writing a
    # document changes nothing of what the caller built.
    child = Agent("c", Controller)
    with_objects = AgentOrchestrator("o", Teacher, children=[child, "named"])
    assert with_objects.to_json()["config"]["children"] == ["c", "named"]
    assert with_objects.get_children() == [child, "named"] and with_objects.get_children()[0] is child


def test_load_from_dir_reads_utf8(events, tmp_path):
    data = AgentOrchestrator("sélecteur", Teacher, children=["ä"]).to_json()
    (tmp_path / "agent.json").write_text(json.dumps(data, ensure_ascii=False), encoding="utf-8")
    loaded = AgentOrchestrator.load_from_dir(str(tmp_path))
    assert loaded.get_name() == "sélecteur" and loaded.get_children() == ["ä"]
    with pytest.raises(FileNotFoundError):
        AgentOrchestrator.load_from_dir(str(tmp_path / "missing"))
    (tmp_path / "agent.json").write_text("not json", encoding="utf-8")
    with pytest.raises(json.JSONDecodeError):
        AgentOrchestrator.load_from_dir(str(tmp_path))


def test_pickling_keeps_identity_and_sends_no_event(events):
    selector = AgentOrchestrator("s", Teacher, children=["a"])
    restored = pickle.loads(pickle.dumps(selector))
    assert restored.id == selector.id and restored.get_children() == ["a"] and restored.impl_cls is Teacher
    assert len(events) == 1
