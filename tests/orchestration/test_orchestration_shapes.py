"""Every shape the kit's builders make is a whole orchestration: written, read back, drawn, validated, ordered,
exported and loaded, packaged as controllers and initialised."""

import asyncio
import json
import os
import tarfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pytest  # noqa: E402

from nuvra_core.orchestration import Orchestration  # noqa: E402
from nuvra_core.orchestration.agent import AgentGroup, AgentOrchestrator  # noqa: E402
from nuvra_core.orchestration.agent.agent import Agent  # noqa: E402
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedSet, AgentPopulation  # noqa: E402
from nuvra_core.orchestration.scenario import Scenario  # noqa: E402

from .orchestration_kinds import Coach, Drive  # noqa: E402


def teacher(name):
    a = Agent(name, Drive)
    a.add_scenario(Scenario({"x": 1}))
    return a


def selector(name, children):
    return AgentOrchestrator(name, Drive, children=children, fixed_order=True)


def group_under_selector():
    return selector("r", [teacher("a"), AgentGroup(teacher("b"), teacher("c"))])


def nested_selectors():
    inner = selector("inner", [teacher("b"), AgentGroup(teacher("c"), teacher("d"))])
    return selector("top", [teacher("a"), inner])


def group_at_the_root():
    return AgentGroup(teacher("a"), teacher("b"))


def population_under_selector():
    return selector("r", [teacher("a"), AgentPopulation("crowd", Drive, amount=3)])


def set_beside_a_group():
    team = AgentCoordinatedSet("team", Coach, agents=[teacher("t1"), teacher("t2")])
    team.add_scenario(Scenario({}))
    return selector("r", [team, AgentGroup(teacher("b"), teacher("c"))])


# (tree, the selector children as written, the groups' members, the training order, the archives)
SHAPES = {
    "group-under-selector": (group_under_selector, {"r": ["a", "sg-[b,c]"]}, [["b", "c"]],
                             [["b", "c"], ["a"]], ["a", "b", "c", "r"]),
    "nested-selectors": (nested_selectors, {"top": ["a", "inner"], "inner": ["b", "sg-[c,d]"]}, [["c", "d"]],
                         [["c", "d"], ["b"], ["a"]], ["a", "b", "c", "d", "inner", "top"]),
    "group-at-the-root": (group_at_the_root, {}, [["a", "b"]], [["a", "b"]], ["a", "b"]),
    "population-under-selector": (population_under_selector, {"r": ["a", "crowd"]}, [],
                                  [["a", "crowd"]], ["a", "crowd", "r"]),
    "set-beside-a-group": (set_beside_a_group, {"r": ["team", "sg-[b,c]"]}, [["b", "c"]],
                           [["b", "c"], ["team"]], ["b", "c", "r", "team"]),
}


@pytest.fixture(params=list(SHAPES), ids=list(SHAPES))
def shape(request):
    make, children, groups, order, archives = SHAPES[request.param]
    o = Orchestration()
    o.create_from_tree(make())
    return o, children, groups, order, archives


def written_children(document):
    return {entry["name"]: entry["config"]["children"] for entry in document["batonhands"]}


def test_the_document_names_groups_and_reads_back_with_one_group_holding_its_members(shape):
    o, children, groups, _, _ = shape
    first = o.to_json()
    assert written_children(first) == children
    assert [[m["name"] for m in g] for g in first["squadsets"]] == groups
    loaded = Orchestration.from_json(json.loads(json.dumps(first)))
    assert loaded.to_json() == first
    assert [[m.get_name() for m in g.get_agents()] for g in loaded.squadsets] == groups
    for group in loaded.squadsets:
        for member in group.get_agents():
            # a member the document also lists as an agent is that one agent, not a copy of it
            assert loaded.agents.get(member.get_name(), member) is member
    assert list(loaded.graph.nodes) == list(o.graph.nodes) and list(loaded.graph.edges) == list(o.graph.edges)


def test_drawn_validated_and_ordered_after_init(shape, monkeypatch):
    o, _, _, order, _ = shape
    asyncio.run(o.init())
    assert o.get_training_order() == order
    assert o.validate_graph() is True
    text = o.draw_text()
    for name in o.graph.nodes:
        assert f"{name} (id: " in text
    shown = []
    monkeypatch.setattr(plt, "show", lambda: shown.append(plt.gcf()))
    o.draw()
    assert {t.get_text() for t in shown[0].axes[0].texts} == set(o.graph.nodes)
    plt.close(shown[0])


def test_exported_locally_loaded_and_initialised(shape, tmp_path, monkeypatch):
    o, _, _, order, _ = shape
    monkeypatch.setenv("NUVRA_BASE_DIR", str(tmp_path / "out"))
    path = asyncio.run(o.export_local(str(tmp_path / "out")))
    loaded = Orchestration.load(path)
    assert loaded.to_json() == {**o.to_json(), "version": loaded.to_json()["version"]}
    asyncio.run(loaded.init())
    assert loaded.get_training_order() == order and loaded.validate_graph() is True


def test_every_agent_is_packaged_as_a_controller_and_no_group(shape, tmp_path):
    o, _, _, _, archives = shape
    o.export_as_controller(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == [f"{name}.tar.gz" for name in archives]
    with tarfile.open(tmp_path / f"{archives[0]}.tar.gz") as tar:
        document = json.loads(tar.extractfile("./agent_as_controller/orchestration.json").read())
    assert document == o.to_json() | {"version": document["version"]}


def test_warm_up_and_older_siblings_look_through_a_group():
    o = Orchestration()
    b, c = teacher("b"), teacher("c")
    o.create_from_tree(AgentOrchestrator("r", Drive, children=[teacher("a"), AgentGroup(b, c)], fixed_order=True,
                                         needs_warmup=True))
    assert o.agent_needs_warmup("c") is True and o.agent_needs_warmup("r") is False
    assert o.get_older_sibling_agents(c) == ["b"] and o.get_older_sibling_agents("sg-[b,c]") == ["a"]


def test_a_group_added_twice_is_listed_once():
    o = Orchestration()
    group = AgentGroup(teacher("g1"), teacher("g2"))
    o.add_agent(group)
    o.add_agent(group)
    assert o.squadsets == [group] and o.get_node_by_name("sg-[g1,g2]") is group
