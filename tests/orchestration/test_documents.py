"""Reading the documents of the orchestration area: the caller's data is never changed, the same document reads
twice alike, and a bad document raises an error that says what is wrong."""

import copy
import inspect
import json

import pytest
from pydantic import ValidationError

from nuvra_core import NuvraError, _testing
from nuvra_core.orchestration import Orchestration, OrchestrationSchema
from nuvra_core.orchestration.agent import AgentGroup, AgentOrchestrator
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedSet, AgentPopulation, from_json
from nuvra_core.orchestration.scenario import Scenario

from .orchestration_kinds import Coach, Drive

ID = "0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e"


def teacher(name):
    a = Agent(name, Drive)
    a.add_scenario(Scenario({"x": 1}))
    return a


def remote_set():
    return {"name": "far", "type": "AgentCoordinatedSet",
            "config": {"remote_address": "grpc://127.0.0.1:9000", "impl_cls": "not a class record",
                       "impl_cls_data": None}}


def orchestration_without_version():
    o = Orchestration()
    o.create_from_tree(AgentOrchestrator("r", Drive, children=[teacher("a"), AgentGroup(teacher("b"), teacher("c"))]))
    document = o.to_json()
    del document["version"]
    return document


# (reader, the document it is handed): each reads the document twice
READERS = {
    "remote-set": (AgentCoordinatedSet.from_json, remote_set),
    "remote-set-by-reader": (from_json, remote_set),
    "population": (AgentPopulation.from_json, lambda: AgentPopulation("crowd", Drive, amount=2).to_json()),
    "agent": (Agent.from_json, lambda: teacher("a").to_json()),
    "selector": (AgentOrchestrator.from_json, lambda: AgentOrchestrator("s", Drive, children=["a"]).to_json()),
    "group": (AgentGroup.from_json, lambda: AgentGroup(teacher("a"), teacher("b")).to_json()),
    "orchestration-without-version": (Orchestration.from_json, orchestration_without_version),
    "schema-hook": (OrchestrationSchema._normalize_v1, lambda: {"id": ID}),
}


def form(result):
    return result.to_json() if hasattr(result, "to_json") else result


@pytest.mark.parametrize("reader, make", READERS.values(), ids=list(READERS))
def test_reading_leaves_the_callers_document_as_it_was(reader, make):
    document = make()
    kept = copy.deepcopy(document)
    first, second = reader(document), reader(document)
    assert document == kept
    assert form(first) == form(second)


def test_the_shared_defaults_stay_empty():
    o = Orchestration()
    nav = teacher("nav")
    o.add_orchestrator_agent(nav)
    o.batonhands["nav"].get_children().append("later")
    assert inspect.signature(Orchestration.add_orchestrator_agent).parameters["children"].default is None
    o.add_orchestrator_agent(teacher("other"))
    assert o.batonhands["other"].get_children() == []
    # a model's configuration named by the module: building the model does not write into it
    assert _testing.SHARED_CONFIG == {"frozen": True} and _testing.Frozen(x=1).model_config["frozen"] is True


MAPPING = "document must be a mapping, not "


@pytest.mark.parametrize(
    "read, error, message",
    [
        (lambda: AgentCoordinatedSet.from_json(None), TypeError, "AgentCoordinatedSet " + MAPPING + "NoneType"),
        (lambda: AgentCoordinatedSet.from_json("[1]"), TypeError, "AgentCoordinatedSet " + MAPPING + "list"),
        (lambda: AgentCoordinatedSet.from_json("{"), ValueError, "Expecting property name"),
        (lambda: AgentCoordinatedSet.from_json({"type": "AgentCoordinatedSet", "config": None}), TypeError,
         "AgentCoordinatedSet config " + MAPPING + "NoneType"),
        (lambda: AgentCoordinatedSet.from_json({"name": "x"}), Exception,
         "Trying to construct a CoordinatedAgentSet with unsupported type: ''"),
        (lambda: AgentPopulation.from_json(None), TypeError, "AgentPopulation " + MAPPING + "NoneType"),
        (lambda: AgentPopulation.from_json({}), ValueError, "AgentPopulation document lacks the required key 'agent'"),
        (lambda: AgentPopulation.from_json({"agent": {}}), ValueError, "Agent document lacks the required key 'type'"),
        (lambda: Agent.from_json(None), TypeError, "argument 'data' must be dict, not NoneType"),
        (lambda: Agent.from_json({}), ValueError, "Agent document lacks the required key 'type'"),
        (lambda: AgentOrchestrator.from_json({"name": "s"}), ValueError,
         "AgentOrchestrator document lacks the required key 'type'"),
        (lambda: AgentOrchestrator.from_json({"type": "AgentOrchestrator", "config": None}), TypeError,
         "AgentOrchestrator config " + MAPPING + "NoneType"),
        (lambda: AgentGroup.from_json(None), TypeError, "argument 'data' must be list, not NoneType"),
        (lambda: AgentGroup.from_json([{}, {}]), ValueError, "Agent document lacks the required key 'type'"),
        (lambda: from_json(None), TypeError, "Coordinated agent " + MAPPING + "NoneType"),
        (lambda: Orchestration.from_json(None), TypeError, "Orchestration " + MAPPING + "NoneType"),
        (lambda: Orchestration.from_json({}), ValidationError, "id\n  Field required"),
        (lambda: Orchestration.from_json({"id": ID, "batonhands": [{"name": "s"}]}), ValueError,
         "AgentOrchestrator document lacks the required key 'type'"),
    ],
)
def test_bad_documents_say_what_is_wrong(read, error, message):
    with pytest.raises(error) as caught:
        read()
    assert message in str(caught.value)
    if error in (TypeError, ValueError) and "argument 'data'" not in message and "Expecting" not in message:
        assert isinstance(caught.value, NuvraError)


WRAPPED = "Could not load orchestration from '"


@pytest.mark.parametrize(
    "load, file, content, error, message",
    [
        (lambda d: Orchestration.load(f"{d}/doc"), "doc.json", "[]", Exception,
         WRAPPED + "{d}/doc.json': Orchestration " + MAPPING + "list"),
        (lambda d: Orchestration.load(f"{d}/doc"), "doc.json", json.dumps({"id": ID, "agents": [{"name": "a"}]}),
         ValueError, "Agent document lacks the required key 'type'"),
        (lambda d: Orchestration.load(f"{d}/doc"), "doc.json", json.dumps({"id": ID, "squadsets": [[{"name": "a"}]]}),
         Exception, WRAPPED + "{d}/doc.json': AgentGroup Json needs at least 2 agents"),
        (AgentCoordinatedSet.load_from_dir, "coordinated_agent.json", "[]", TypeError,
         "AgentCoordinatedSet " + MAPPING + "list"),
        (AgentPopulation.load_from_dir, "coordinated_population.json", "{}", ValueError,
         "AgentPopulation document lacks the required key 'agent'"),
        (AgentOrchestrator.load_from_dir, "agent.json", "{}", ValueError,
         "AgentOrchestrator document lacks the required key 'type'"),
    ],
    ids=["not-a-mapping", "agent-without-type", "short-group", "set-not-a-mapping", "population-without-agent",
         "selector-without-type"],
)
def test_bad_stored_documents_say_what_is_wrong(tmp_path, load, file, content, error, message):
    (tmp_path / file).write_text(content)
    with pytest.raises(error) as caught:
        load(str(tmp_path))
    assert message.format(d=tmp_path) in str(caught.value)


@pytest.mark.parametrize(
    "load, file",
    [(lambda d: Orchestration.load(f"{d}/doc"), "doc.json"),
     (AgentCoordinatedSet.load_from_dir, "coordinated_agent.json"),
     (AgentPopulation.load_from_dir, "coordinated_population.json"),
     (AgentOrchestrator.load_from_dir, "agent.json")],
    ids=["orchestration", "set", "population", "selector"],
)
def test_a_document_that_is_not_json_is_refused_in_one_line_naming_the_file_and_the_place(tmp_path, load, file):
    text = json.dumps(orchestration_without_version(), indent=2)
    cut = text[: text.index('"children"')]  # a file cut short on its way, mid-document
    place = f"line {cut.count(chr(10)) + 1} column {len(cut) - cut.rindex(chr(10))} (char {len(cut)})"
    cases = [(cut, f"'{tmp_path / file}' is not valid JSON (it ends before the document does: cut short?): "
                   f"Expecting property name enclosed in double quotes: {place}"),
             ('{"id": 1,\n  "agents": [} ', f"'{tmp_path / file}' is not valid JSON: Expecting value: line 2 column 14 "
                                            "(char 23)")]
    for content, message in cases:
        (tmp_path / file).write_text(content)
        with pytest.raises(json.JSONDecodeError) as caught:
            load(str(tmp_path))
        assert str(caught.value) == message
        # Nothing chained: the one line is the whole story.
        assert caught.value.__cause__ is None and caught.value.__context__ is None


def test_a_placeholder_before_the_fault_leaves_its_place_the_files(tmp_path, monkeypatch):
    monkeypatch.setenv("NUVRA_BASE_DIR", str(tmp_path / "a" / "much" / "longer" / "base"))
    (tmp_path / "doc.json").write_text('{"x": "$NUVRA_BASE_DIR/m", "y": }')
    with pytest.raises(json.JSONDecodeError, match=r"Expecting value: line 1 column 33 \(char 32\)$"):
        Orchestration.load(str(tmp_path / "doc.json"))

