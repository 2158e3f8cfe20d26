"""AgentCoordinatedSet: its JSON document, loading from a directory, and pickled state."""

import json
import pickle

import pytest

from nuvra_core.config.brainkind import AgentDirector
from nuvra_core.config.brainsetup import AgentPopulationSchema, AgentSchema
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedSet, AgentPopulation
from nuvra_core.orchestration.scenario import Scenario
from nuvra_core.orchestration.scenario.scenario import ScenarioSchema

from .coaches import Skill, TeamCoach


@pytest.fixture
def team(member):
    """A set holding two agents and a population, with its checkpoint location set."""
    team = AgentCoordinatedSet("team", TeamCoach, agents=[member("a"), member("b")], train_batch_size=256)
    team.add_agent(AgentPopulation("drones", Agent("drone", Skill), amount=3))
    team.set_checkpoint_uri("runs")
    return team


def test_document_keys_in_field_order(team):
    document = team.to_json()
    assert list(document) == ["name", "type", "config"]
    assert document["name"] == "team" and document["type"] is AgentDirector.COORDINATED_SET
    assert list(document["config"]) == ["remote_address", "impl_cls", "impl_cls_data", "learning", "resources",
                                        "agents", "scenarios", "model", "model_io", "scenarios_current_idx"]
    assert list(document["config"]["impl_cls"]) == ["cls_name", "cls_module", "cls_src", "cls_deps", "cls_python"]


def test_members_are_written_by_their_own_json_forms(team):
    agents = team.to_json()["config"]["agents"]
    assert agents == [member.to_json() for member in team.get_agents()]
    assert [entry["name"] for entry in agents] == ["a", "b", "drones"] and agents[2]["amount"] == 3


def test_the_sets_own_model_records_are_written(team):
    # Writing the defaults instead lost the checkpoint location on every round trip.
    document = team.to_json()
    assert document["config"]["model"] == team.brainsetup.model.model_dump()
    assert document["config"]["model"]["checkpoint_uri"] == "runs/team"
    assert document["config"]["model_io"] == team.brainsetup.model_io.model_dump()
    assert AgentCoordinatedSet.from_json(document).get_checkpoint_uri() == "runs/team"


def test_written_read_and_written_again_gives_the_same_document(team):
    document = team.to_json()
    read = AgentCoordinatedSet.from_json(json.loads(json.dumps(document)))
    # Not initialised: the members are still records, and the set writes them as they are.
    assert [type(entry) for entry in read.get_agents()] == [AgentSchema, AgentSchema, AgentPopulationSchema]
    assert read.to_json() == document
    assert read.impl_cls.__name__ == "TeamCoach" and read.id != team.id


def test_scenarios_of_every_form_in_order():
    scenario = Scenario(name="s1", initial_state={"wind": 1})
    team = AgentCoordinatedSet("team", TeamCoach)
    team.brainsetup.scenarios = [scenario, ScenarioSchema(name="s2"), {"name": "s3"}]
    written = team.to_json()["config"]["scenarios"]
    assert written == [{"flow_ids": None, "wind": {"data": 1, "type": "is_equal"}},
                       {"flow_ids": None, "name": "s2"}, {"flow_ids": None, "name": "s3"}]


def test_a_remote_set_sends_no_class(member):
    team = AgentCoordinatedSet("team", TeamCoach, {"type": "AgentCoordinatedSet",
                                                   "config": {"remote_address": "grpc://10.0.0.1:9000"}},
                               agents=[member("a")])
    config = team.to_json()["config"]
    assert config["remote_address"] == "grpc://10.0.0.1:9000" and config["impl_cls"] is None
    assert config["agents"] == [team.get_agents()[0].to_json()]


def test_a_remote_document_reads_without_decoding_a_class():
    document = {"name": "far", "type": "AgentCoordinatedSet",
                "config": {"remote_address": "grpc://10.0.0.1:9000", "impl_cls": "not a class record",
                           "impl_cls_data": None}}
    far = AgentCoordinatedSet.from_json(document)
    assert far.impl_cls == "not a class record"
    setup = far.brainsetup
    assert (setup.remote_address, setup.impl_cls, setup.impl_cls_data) == ("grpc://10.0.0.1:9000", None, None)
    # What it writes reads back again.
    again = AgentCoordinatedSet.from_json(far.to_json())
    assert again.brainsetup.remote_address == "grpc://10.0.0.1:9000"


@pytest.mark.parametrize(("document", "shown"), [
    ({"name": "p", "type": "AgentCoordinatedPopulation"}, "'AgentCoordinatedPopulation'"),
    ({"name": "p", "type": AgentDirector.TEACHER}, "'AgentTeacher'"),
    ({"name": "p"}, "''"),
    ({"name": "p", "type": None}, "'None'"),
], ids=["population", "teacher-member", "missing", "none"])
def test_other_kinds_are_refused(events, document, shown):
    with pytest.raises(Exception, match="^Trying to construct a CoordinatedAgentSet with unsupported type: "
                                        + shown + "$"):
        AgentCoordinatedSet.from_json(document)
    assert events == []


def test_a_json_text_reads_as_the_document_it_holds(team):
    document = team.to_json()
    from_text = AgentCoordinatedSet.from_json(json.dumps(document))
    assert from_text.to_json() == AgentCoordinatedSet.from_json(document).to_json()


def test_load_from_dir(tmp_path, team):
    (tmp_path / "coordinated_agent.json").write_text(json.dumps(team.to_json()), encoding="utf-8")
    for directory in (str(tmp_path), str(tmp_path) + "/"):
        loaded = AgentCoordinatedSet.load_from_dir(directory)
        assert isinstance(loaded, AgentCoordinatedSet) and loaded.get_name() == "team"
        assert loaded.to_json() == team.to_json()


@pytest.mark.parametrize(("content", "error"), [
    (None, FileNotFoundError),
    ("{not json", json.JSONDecodeError),
    ('{"name": "x", "type": "AgentCoordinatedPopulation"}', Exception),
], ids=["missing-file", "invalid-json", "wrong-kind"])
def test_load_from_dir_failures(tmp_path, content, error):
    if content is not None:
        (tmp_path / "coordinated_agent.json").write_text(content, encoding="utf-8")
    with pytest.raises(error):
        AgentCoordinatedSet.load_from_dir(str(tmp_path))


@pytest.mark.parametrize(("call", "argument"), [
    (AgentCoordinatedSet.load_from_dir, "directory"),
    (AgentCoordinatedSet.load_from_url, "url"),
])
@pytest.mark.parametrize("value", [None, 5, type("Path", (str,), {})("x")], ids=["none", "int", "str-subclass"])
def test_locations_must_be_text(call, argument, value):
    with pytest.raises(TypeError, match=f"argument '{argument}' must be str"):
        call(value)


def test_load_from_url_fetches_nothing(tmp_path):
    assert AgentCoordinatedSet.load_from_url("http://127.0.0.1:9/team.tar.gz") is None


def test_pickled_state(events, team):
    events.clear()
    restored = pickle.loads(pickle.dumps(team))
    assert restored.id == team.id and events == []
    assert restored.get_agent_names() == team.get_agent_names()
    assert restored.get_checkpoint_uri() == "runs/team" and restored.impl_cls is TeamCoach
    state = team.__getstate__()
    state["id"] = "changed"
    assert team.id != "changed"
    team.__setstate__({"extra": 1})
    assert team.extra == 1 and team.get_name() == "team"


def test_a_local_document_decodes_its_class_once(monkeypatch, team):
    from nuvra_core.networking.textunpacker import DeserializerJson
    from nuvra_core.orchestration.agent.mentorbrain import AgentCoach

    real, calls = DeserializerJson.deserialize_cls, []

    def recording(data, ns=None):
        calls.append((data, ns))
        return real(data, ns)

    monkeypatch.setattr(DeserializerJson, "deserialize_cls", staticmethod(recording))
    document = team.to_json()
    AgentCoordinatedSet.from_json(document)
    assert calls == [(document["config"]["impl_cls"], {AgentDirector.COORDINATED_POPULATION: AgentCoach})]


@pytest.mark.parametrize("take", [lambda s: s.set_checkpoint_uri("runs/next"),
                                  lambda s: s.restore_from_checkpoint("ck")],
                         ids=["set_checkpoint_uri", "restore_from_checkpoint"])
def test_members_still_records_take_the_sets_location(team, take):
    read = AgentCoordinatedSet.from_json(json.loads(json.dumps(team.to_json())))
    take(read)
    location = read.get_checkpoint_uri()
    members = read.to_json()["config"]["agents"]
    assert [m["config"]["model"]["checkpoint_uri"] for m in members[:2]] == [location] * 2
    assert members[2]["agent"]["config"]["model"]["checkpoint_uri"] == location
    assert AgentCoordinatedSet.from_json(read.to_json()).to_json() == read.to_json()
