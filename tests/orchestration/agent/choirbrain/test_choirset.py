"""AgentCoordinatedSet: construction, members, initialisation, spaces and checkpoints."""

import re

import gymnasium
import pydantic
import pytest

from nuvra_core.config.brainkind import AgentDirector
from nuvra_core.config.brainsetup import AgentCoordinatedOptions, AgentCoordinatedSchema, AgentSchema
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedSet, AgentPopulation
from nuvra_core.spaces import Box, Dict, Discrete

from .coaches import Skill, TeamCoach


def test_built_from_a_name_and_a_coach(events):
    team = AgentCoordinatedSet("team", TeamCoach)
    assert team.config.name == "team" and team.get_name() == "team" and team.get_namme() == "team"
    assert team.config.type is AgentDirector.COORDINATED_SET
    assert team.brainsetup is team.config.config and team.get_agents() == []
    assert (team.brainsetup.learning.train_batch_size, team.brainsetup.learning.training_cycles) == (4000, None)
    assert re.fullmatch(r"agent-coordinated-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", team.id)
    assert AgentCoordinatedSet("team", TeamCoach).id != team.id
    assert team.impl_cls is TeamCoach and isinstance(team, Agent)
    name, properties = events[0]
    assert name == "choirbrain_created" and list(properties) == ["id", "agent_name", "impl_cls"]
    # The class travels by name and module only, never pickled into the event.
    assert properties == {"id": team.id, "agent_name": "team",
                          "impl_cls": {"cls_name": "TeamCoach", "cls_module": TeamCoach.__module__}}
    assert str(team) == "Coordinated Agent team" and team.get_env_init() == {}
    assert team.get_env_init() is not team.get_env_init()


def test_a_failing_usage_event_never_stops_construction(monkeypatch, caplog):
    from nuvra_core.singletons.telemetry import telemetry

    def refuse(name, properties):
        raise ConnectionError("sink down")

    monkeypatch.setattr(telemetry, "track", refuse)
    assert AgentCoordinatedSet("team", TeamCoach, train_batch_size=2).brainsetup.learning.train_batch_size == 2
    assert "Could not send the coordinated set's creation event" in caplog.text and "sink down" in caplog.text


def test_a_configuration_mapping_keeps_its_options(member):
    # The options that came with a configuration are kept, also without a kind tag (dropping them
    # lost the members and settings); the name argument always names the set.
    team = AgentCoordinatedSet("team", TeamCoach, {
        "name": "other", "config": {"agents": [{"name": "a", "type": "AgentTeacher", "config": {}}],
                                    "learning": {"train_batch_size": 64}}})
    assert team.config.name == "team" and team.config.type is AgentDirector.COORDINATED_SET
    assert [entry.name for entry in team.get_agents()] == ["a"]
    assert team.brainsetup.learning.train_batch_size == 64 and team.brainsetup is team.config.config


def test_a_configuration_record_is_used_itself():
    records = [AgentSchema(name="a"), AgentSchema(name="b")]
    config = AgentCoordinatedSchema(name="old", type=AgentDirector.COORDINATED_SET,
                                    config=AgentCoordinatedOptions(agents=records))
    team = AgentCoordinatedSet("team", TeamCoach, config)
    assert team.config is config and config.name == "team" and team.brainsetup is config.config
    assert team.get_agents() is config.config.agents and team.get_agents() == records


def test_a_kind_tag_without_options_gets_default_options():
    config = AgentCoordinatedSchema(type=AgentDirector.COORDINATED_SET)
    team = AgentCoordinatedSet("team", TeamCoach, config, train_batch_size=8)
    assert isinstance(team.brainsetup, AgentCoordinatedOptions) and config.config is team.brainsetup
    assert team.brainsetup.learning.train_batch_size == 8 and team.get_agents() == []


@pytest.mark.parametrize(("name", "config", "error", "message"), [
    (None, {}, TypeError, "argument 'name' must be str, not NoneType"),
    (b"team", {}, TypeError, "argument 'name' must be str, not bytes"),
    ("team", 3, AttributeError, "config"),
    ("team", {"type": "NoSuchKind"}, pydantic.ValidationError, "type"),
], ids=["none", "bytes", "config-int", "invalid-config"])
def test_refused_construction(events, name, config, error, message):
    with pytest.raises(error, match=message):
        AgentCoordinatedSet(name, TeamCoach, config)
    assert events == []


def test_keywords_and_members(member):
    a, b = member("a"), member("b")
    team = AgentCoordinatedSet("team", TeamCoach, agents=[a, b], train_batch_size=512, training_cycles=3,
                               colour="blue")
    assert team.get_agents() == [a, b] and team.get_agent_names() == ["a", "b"]
    assert (team.brainsetup.learning.train_batch_size, team.brainsetup.learning.training_cycles) == (512, 3)
    assert not hasattr(team, "colour")
    team.add_agent(a)
    assert team.get_agents() == [a, b, a] and team.get_agent_names() == ["a", "b", "a"]


def test_with_block_binds_the_set_and_lets_errors_through(member):
    with AgentCoordinatedSet("team", TeamCoach) as team:
        team.add_agent(member("a"))
    assert team.get_agent_names() == ["a"]
    with pytest.raises(KeyError, match="inside"):
        with team:
            raise KeyError("inside")


async def test_init_without_members_refuses_before_the_base_runs(monkeypatch):
    calls = []

    async def base_init(self):
        calls.append(self)

    monkeypatch.setattr(Agent, "init", base_init)
    with pytest.raises(Exception, match="^A coordinated agent requires atleast 1 child to be added$"):
        await AgentCoordinatedSet("team", TeamCoach).init()
    assert calls == []


async def test_init_runs_members_one_after_another(member, journal):
    team = AgentCoordinatedSet("team", TeamCoach, agents=[member("m1"), member("m2")])
    await team.init()
    assert journal == [("start", "m1"), ("end", "m1"), ("start", "m2"), ("end", "m2")]


async def test_init_turns_records_into_members_in_place(member):
    agent_form = member("a").to_json()
    population_form = AgentPopulation("drones", member("d"), amount=2).to_json()
    team = AgentCoordinatedSet("team", TeamCoach, {"type": "AgentCoordinatedSet",
                                                   "config": {"agents": [agent_form, population_form]}})
    held = team.get_agents()
    await team.init()
    assert held is team.get_agents()
    assert type(held[0]) is Agent and held[0].get_name() == "a"
    assert isinstance(held[1], AgentPopulation) and held[1].get_agent_names() == ["drones-1", "drones-2"]


class Member:
    """A member that is no Agent but offers the operations a set calls, recording them."""

    def __init__(self, name, space=None):
        self.name, self.space, self.calls = name, space, []

    def get_name(self):
        return self.name

    def get_sim_sensor_space(self):
        self.calls.append("get_sim_sensor_space")
        return self.space

    def update(self, other):
        self.calls.append(("update", other.name))


def test_spaces_are_spread_by_member_name(member):
    a, b = member("a"), member("b")
    team = AgentCoordinatedSet("team", TeamCoach, agents=[a, b])
    sensors = {"a": Discrete(2), "b": Box(0.0, 1.0, (3,))}
    team.set_sim_sensor_space(sensors)
    assert team.sim_sensor_space is sensors
    assert a.get_sim_sensor_space() is sensors["a"] and b.get_sim_sensor_space() is sensors["b"]
    team.set_action_space(gymnasium.spaces.Dict({"a": gymnasium.spaces.Discrete(3),
                                                 "b": gymnasium.spaces.Box(-1.0, 1.0, (2,))}))
    assert isinstance(team.action_space, Dict)
    assert a.get_action_space() == Discrete(3) and isinstance(b.get_action_space(), Box)
    gathered = team.get_action_space()
    assert isinstance(gathered, Dict) and gathered["a"] == Discrete(3) and gathered["b"] == b.get_action_space()
    assert team.get_sim_sensor_space() == Dict({"a": Discrete(2), "b": Box(0.0, 1.0, (3,))})
    assert not team.has_custom_sensor_space() and not team.has_custom_action_space()


def test_a_set_without_members_only_stores():
    team = AgentCoordinatedSet("team", TeamCoach)
    team.set_sim_sensor_space("no space at all")
    team.set_action_space(gymnasium.spaces.Dict({}))
    assert team.sim_sensor_space == "no space at all" and isinstance(team.action_space, Dict)
    assert team.get_action_space() == Dict({}) and team.get_sim_sensor_space() == Dict({})
    team.update(AgentCoordinatedSet("other", TeamCoach))


def test_a_member_without_a_sensor_space_ends_the_gathering():
    first, second, third = Member("a", Discrete(2)), Member("b"), Member("c", Discrete(2))
    team = AgentCoordinatedSet("team", TeamCoach, agents=[first, second, third])
    assert team.get_sim_sensor_space() is None
    assert third.calls == []


def test_a_missing_entry_names_the_member(member):
    a, b = member("a"), member("b")
    team = AgentCoordinatedSet("team", TeamCoach, agents=[a, b])
    sensors = {"a": Discrete(2)}
    with pytest.raises(KeyError, match="'b'"):
        team.set_sim_sensor_space(sensors)
    assert a.get_sim_sensor_space() is sensors["a"] and team.sim_sensor_space is sensors


def test_duplicate_names_share_the_entry_and_the_later_space_wins(member):
    first, second = member("a"), member("a")
    team = AgentCoordinatedSet("team", TeamCoach, agents=[first, second])
    team.set_action_space(Dict({"a": Discrete(2)}))
    assert first.get_action_space() == Discrete(2) and second.get_action_space() == Discrete(2)
    second.set_action_space(Discrete(5))
    assert team.get_action_space() == Dict({"a": Discrete(5)})


def test_update_pairs_members_by_position():
    mine = [Member("a"), Member("b"), Member("c")]
    team = AgentCoordinatedSet("team", TeamCoach, agents=mine)
    team.update(AgentCoordinatedSet("other", TeamCoach, agents=[Member("x"), Member("y")]))
    assert [m.calls for m in mine] == [[("update", "x")], [("update", "y")], []]


@pytest.mark.parametrize(("directory", "location"), [
    ("runs/ckpt", "runs/ckpt/team"),
    ("runs/ckpt/", "runs/ckpt//team"),
], ids=["plain", "trailing-slash"])
def test_checkpoints_one_level_below_the_directory(member, directory, location):
    a, b = member("a"), member("b")
    team = AgentCoordinatedSet("team", TeamCoach, agents=[a, b])
    assert team.get_checkpoint_uri() == "/tmp/nuvra"
    team.set_checkpoint_uri(directory)
    assert team.get_checkpoint_uri() == location == team.brainsetup.model.checkpoint_uri
    assert team.to_json()["config"]["model"]["checkpoint_uri"] == location
    for agent in (a, b):
        assert agent.get_checkpoint_uri() is not None and agent.get_checkpoint_uri().startswith(location)


@pytest.mark.parametrize("name", ["../x", "/abs", ".", "..", "a/b", "a\\b"])
def test_a_name_that_leaves_the_directory_is_refused(member, name):
    a = member("a")
    team = AgentCoordinatedSet(name, TeamCoach, agents=[a])
    before = a.get_checkpoint_uri()
    with pytest.raises(ValueError, match="cannot name a path inside a directory"):
        team.set_checkpoint_uri("runs")
    assert team.get_checkpoint_uri() == "/tmp/nuvra" and a.get_checkpoint_uri() == before


def test_the_empty_name_is_no_folder_of_its_own():
    team = AgentCoordinatedSet("", TeamCoach)
    with pytest.raises(ValueError, match="The coordinated set's name '' cannot name a path inside a directory"):
        team.set_checkpoint_uri("runs")
    assert team.get_checkpoint_uri() == "/tmp/nuvra"


@pytest.mark.parametrize("directory", [None, 3, type("Path", (str,), {})("runs")], ids=["none", "int", "str-subclass"])
def test_the_checkpoint_directory_must_be_text(directory):
    team = AgentCoordinatedSet("team", TeamCoach)
    with pytest.raises(TypeError, match="argument 'checkpoint_directory' must be str"):
        team.set_checkpoint_uri(directory)
    assert team.get_checkpoint_uri() == "/tmp/nuvra"


def test_a_stored_location_that_is_no_text_is_refused():
    team = AgentCoordinatedSet("team", TeamCoach)
    team.brainsetup.model.checkpoint_uri = 5
    with pytest.raises(TypeError, match="str.*int"):
        team.get_checkpoint_uri()
    team.brainsetup.model.checkpoint_uri = None
    assert team.get_checkpoint_uri() is None


def test_the_agent_base_answers_for_a_set():
    # The set skips the base's constructor; what the orchestration reads of every agent still answers.
    team = AgentCoordinatedSet("team", TeamCoach)
    assert team.is_teacher() is True and team.is_controller() is False and team.is_remote() is False
    assert team.impl_cls_module is None and list(team.deps) == [] and team.get_scenarios() == []
    assert type(Agent("a", Skill).deps) is list


@pytest.mark.parametrize("error", [KeyboardInterrupt, RuntimeError])
def test_a_member_records_model_that_fails_to_read_is_not_taken_for_none(error):
    class Options:  # a record's options whose model cannot be read
        @property
        def model(self):
            raise error("the user's property")

    record = AgentSchema(name="a")
    record.config = Options()
    team = AgentCoordinatedSet("team", TeamCoach, agents=[record])
    with pytest.raises(error, match="the user's property"):
        team.set_checkpoint_uri("runs")


def test_a_member_record_without_a_model_keeps_no_location():
    class Options:  # a controller's options carry no model
        pass

    record = AgentSchema(name="a")
    record.config = Options()
    team = AgentCoordinatedSet("team", TeamCoach, agents=[record])
    team.set_checkpoint_uri("runs")
    assert team.get_checkpoint_uri() == "runs/team" and not hasattr(record.config, "model")
