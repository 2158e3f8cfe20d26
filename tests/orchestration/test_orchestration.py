"""Orchestration: the container, look-ups by name, the graph, its root and the training order."""

import asyncio
import json
import logging
import re

import networkx as nx
import pytest

import nuvra_core.orchestration as package
from nuvra_core.orchestration import orchestration as module
from nuvra_core.orchestration.agent import AgentGroup, AgentOrchestrator
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedSet, AgentPopulation
from nuvra_core.orchestration.orchestration import Orchestration, OrchestrationSchema, _SingularAgent
from nuvra_core.orchestration.perceptor import Perceptor
from nuvra_core.orchestration.scenario import Scenario
from nuvra_core.orchestration.sensors.sensor import Sensor

from .orchestration_kinds import Coach, Depth, Drive, Steer

LOGGER = "nuvra_core.orchestration.orchestration"


def teacher(name, scenarios=1):
    agent = Agent(name, Drive)
    for _ in range(scenarios):
        agent.add_scenario(Scenario({"x": 1}))
    return agent


def selector(name, children, **kwargs):
    s = AgentOrchestrator(name, Drive, children=children, **kwargs)
    s.add_scenario(Scenario({}))
    return s


def depth(name):
    return Perceptor(name, Depth)


def initialised(o):
    asyncio.run(o.init())
    return o


def test_module_names():
    assert module._SingularAgent is Agent and _SingularAgent is Agent
    assert module.Agent is Orchestration and module.AgentSchema is OrchestrationSchema
    for name in ("Orchestration", "OrchestrationSchema", "Agent", "AgentSchema", "_SingularAgent"):
        assert getattr(package, name) is getattr(module, name)


def test_a_new_orchestration_is_empty():
    o, other = Orchestration(), Orchestration()
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", o.get_id())
    assert o.id != other.id and isinstance(o.graph, nx.DiGraph) and len(o.graph) == 0
    assert (o.agents, o.batonhands, o.agents_coordinated, o.squadsets, o.sensors, o.perceptors) == ({}, {}, {}, [], [], [])
    assert o.environment_name is None and o.agent_to_train is None and o.agent_training_order == []
    assert o.get_all_agents() == [] and not hasattr(o, "_is_initialized")


def test_add_agent_defaults_scenarios_once_and_takes_an_agent_once(caplog):
    o = Orchestration()
    a = Agent("a", Drive)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        o.add_agent(a)
        o.add_agent(a)
        o.add_agent("b")
    assert caplog.messages == ["Agent 'a' was defined without any scenarios. Defaulting to an empty scenario {}"]
    assert list(o.agents) == ["a"] and o.agents["a"] is a and len(a.get_scenarios()) == 1


def test_selector_children_are_added_depth_first_and_groups_keep_members_out():
    o = Orchestration()
    a, b, c = teacher("a"), teacher("b"), teacher("c")
    inner = selector("inner", [c])
    o.add_agent(selector("top", [a, inner, "named"]))
    assert list(o.agents) == ["a", "c"] and list(o.batonhands) == ["top", "inner"]
    g1, g2 = teacher("g1"), teacher("g2")
    group = AgentGroup(g1, g2)
    o.add_agent(group)
    o.add_agent(group)
    # a group is known by its name once added, like any other entity
    assert o.squadsets == [group] and "g1" not in o.agents
    assert o.get_node_by_name("g2") is g2 and o.get_all_agents_names() == ["a", "c", "top", "inner"]


def test_coordinated_agents_are_stored_with_their_members_found_by_name():
    o = Orchestration()
    member = teacher("m")
    team = AgentCoordinatedSet("team", Coach, agents=[member])
    o.add_agent(team)
    o.add_agent(AgentPopulation("crowd", Drive))
    assert list(o.agents_coordinated) == ["team", "crowd"] and o.agents == {}
    assert o.get_node_by_name("m") is member and o.has_node_with_name("crowd")
    assert not o.has_node_with_name("nobody")


@pytest.mark.parametrize("obj", [type("Sub", (AgentOrchestrator,), {})("s", Drive), type("Mine", (Agent,), {})("m", Drive)])
def test_subclasses_are_no_kind(obj):
    o = Orchestration()
    with pytest.raises(Exception, match=r"^Unknown agent type: '.*(Sub|Mine).*': add an Agent, AgentOrchestrator, "
                                        r"AgentGroup, AgentCoordinatedSet or AgentPopulation itself, with your own "
                                        r"class as its implementation \(impl_cls\), not a subclass of one of them$"):
        o.add_agent(obj)
    # A refused add takes back the empty scenario it gave on the way.
    assert obj.get_scenarios() == [] and o.get_all_agents() == []


def test_has_node_with_name_propagates_errors_other_than_not_found():
    class Broken:
        def get_agents(self):
            raise AttributeError("no members")

    o = Orchestration()
    o.agents_coordinated["b"] = Broken()
    with pytest.raises(AttributeError, match="no members"):
        o.has_node_with_name("x")


def test_a_plain_agent_becomes_a_selector():
    o = Orchestration()
    nav = teacher("nav", scenarios=2)
    nav.set_checkpoint_uri("/ckpt/nav")
    a, b = teacher("a"), teacher("b")
    o.add_orchestrator_agent(nav, [a, b], fixed_order=True, needs_warmup=True)
    made = o.batonhands["nav"]
    assert type(made) is AgentOrchestrator and made.get_children() == ["a", "b"]
    assert made.get_checkpoint_uri() == "/ckpt/nav" and made.get_scenarios() == nav.get_scenarios()
    assert made.is_fixed_order() and made.needs_warmup() and o.agents == {}


def test_an_existing_selector_keeps_its_children_and_takes_the_warm_up_flag():
    o = Orchestration()
    a = teacher("a")
    s = selector("s", [a], fixed_order=True)
    o.add_orchestrator_agent(s, [], fixed_order=True, needs_warmup=True)
    assert s.get_children() == [a] and s.needs_warmup() is True and list(o.agents) == ["a"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda o: o.add_orchestrator_agent(teacher("n"), [], needs_warmup=True), Exception,
         "A agent cannot be both fixed_order=False and needs_warm_up=True n"),
        (lambda o: o.add_orchestrator_agent(teacher("n"), ("a",)), TypeError, "children"),
        (lambda o: o.add_sensors(None), TypeError, "sensors"),
        (lambda o: o.add_perceptors("p"), TypeError, "perceptors"),
        (lambda o: o.get_node_by_name("ghost"), Exception, "Could not find node with name 'ghost'"),
        (lambda o: o.get_node_by_name(3), TypeError, "name"),
    ],
)
def test_refusals(call, error, message):
    o = Orchestration()
    with pytest.raises(error, match=re.escape(message)):
        call(o)
    assert o.batonhands == {} and o.sensors == []


def test_lookup_order_and_deprecated_group_update():
    o = Orchestration()
    plain, other = teacher("x"), teacher("y")
    o.agents["x"] = plain
    o.batonhands["x"] = selector("x", [])
    assert o.get_node_by_name("x") is plain
    group = AgentGroup(teacher("g1"), teacher("g2"))
    o.add_squadset(group)
    o.update_squadsets(Agent("g2", Drive))
    assert group.get_second_agent().get_name() == "g2" and group.get_first_agent() is not other
    replacement = Agent("g1", Drive)
    o.update_squadsets(replacement)
    assert group.get_first_agent() is replacement
    speed = Sensor("s")
    o.add_sensors([speed, speed])
    assert o.get_sensors() is o.sensors and o.sensors == [speed, speed]


# --- graph and training order ---


def tree_of(spec, teachers):
    """An orchestration from {selector: [children]}, children that are not selectors being agents."""
    o = Orchestration()
    made = {}

    def make(name):
        if name in made:
            return made[name]
        if name in spec:
            made[name] = selector(name, [make(c) for c in spec[name]])
        else:
            made[name] = teacher(name) if name in teachers else Agent(name, Steer)
        return made[name]

    o.add_agent(make(next(iter(spec))))
    return o


@pytest.mark.parametrize(
    "spec, teachers, order",
    [
        ({"S": ["A", "B", "S2"], "S2": ["C", "D"]}, "ABCD", [["C", "D"], ["B", "A"]]),
        ({"S": ["A", "S2", "X"], "S2": ["C", "X"]}, "ACX", [["C", "X"], ["A"]]),
        ({"S": ["A", "B"]}, "", []),
    ],
    ids=["two-levels", "shallow-joins-deeper", "no-teacher"],
)
def test_training_order(spec, teachers, order):
    o = initialised(tree_of(spec, teachers))
    assert o.get_training_order() == order and o.get_training_order() == order
    assert o.agent_training_order == order
    for batch in o.get_training_order():
        batch.append("changed by the caller")
    assert o.agent_training_order == order  # the order kept is a copy


def test_single_teacher_and_unreachable_teacher():
    o = Orchestration()
    o.add_agent(teacher("A"))
    assert initialised(o).get_training_order() == [["A"]] and o.get_top_agent().get_name() == "A"
    assert o.validate_graph() is True
    o.add_agent(teacher("B"))
    initialised(o)
    with pytest.raises(nx.NetworkXNoPath, match="^No path between A and B.$"):
        o.get_training_order()


@pytest.mark.parametrize(
    "o, message",
    [
        (Orchestration(), "Could not generate a training order for the agents. Have any agents be defined?"),
    ],
)
def test_training_order_errors(o, message):
    with pytest.raises(RuntimeError, match="Orchestration is not initialized: await init"):
        o.get_training_order()
    initialised(o)
    with pytest.raises(Exception, match=re.escape(message)):
        o.get_training_order()
    with pytest.raises(Exception, match="Could not find a root node in the graph"):
        o.get_top_agent()


def test_validate_graph():
    o = Orchestration()
    o.add_agent(teacher("A"))
    o.build_graph()
    assert o.validate_graph() is False  # no training order kept yet
    o.agent_training_order = [["A"]]
    assert o.validate_graph() is True
    lone = tree_of({"S": ["A"]}, "A")
    lone.build_graph()
    lone.agent_training_order = [["A"]]
    assert lone.validate_graph() is False  # a selector with one child
    with pytest.raises(nx.NetworkXPointlessConcept):
        Orchestration().validate_graph()


def test_build_graph_names_children_and_repeats():
    o = tree_of({"S": ["A", "B"]}, "AB")
    children = list(o.batonhands["S"].get_children())
    o.build_graph()
    first = o.graph
    # The selector keeps the agents it was given; the graph names them.
    assert o.batonhands["S"].get_children() == children and all(isinstance(c, Agent) for c in children)
    assert list(first.nodes) == ["A", "B", "S"] and list(first.successors("S")) == ["A", "B"]
    o.build_graph()
    assert nx.utils.graphs_equal(first, o.graph) and first is not o.graph


def test_warm_up_and_older_siblings():
    o = Orchestration()
    a, b, c = teacher("A"), teacher("B"), teacher("C")
    o.add_agent(selector("S", [a, b, c], fixed_order=True, needs_warmup=True))
    o.build_graph()
    assert o.agent_needs_warmup("C") is True and o.agent_needs_warmup(o.batonhands["S"]) is False
    assert o.get_older_sibling_agents(c) == ["A", "B"] and o.get_older_sibling_agents("A") == []
    assert o.get_older_sibling_agents("S") == []


def test_spaces_reach_their_receivers():
    o = Orchestration()
    a, m1, m2 = teacher("a"), teacher("m1"), teacher("m2")
    s = selector("s", ["a"])
    o.add_agent(a)
    o.batonhands["s"] = s
    o.add_squadset(AgentGroup(m1, m2))
    o.set_action_space("act")
    assert (a.get_action_space(), m1.get_action_space(), s.get_action_space().n) == ("act", "act", 1)
    o.set_sim_sensor_space("sense")
    assert [x.get_sim_sensor_space() for x in (a, s, m1, m2)] == ["sense"] * 4


# --- adds of deep trees, and adds that fail ---


def deep_tree(levels, top_down=True):
    """A selector chain `levels` deep, each selector over the one below and a teacher of its own."""
    below = teacher("leaf")
    selectors = []
    for i in range(levels):
        below = selector(f"sel{i}", [below, teacher(f"side{i}")])
        selectors.append(below)
    o = Orchestration()
    for s in (selectors[-1:] if top_down else selectors):
        o.add_agent(s)
    return o


def test_a_tree_of_a_thousand_levels_added_top_down_is_whole():
    o = deep_tree(1000)
    bottom_up = deep_tree(1000, top_down=False)
    assert len(o.batonhands) == 1000 and len(o.agents) == 1001
    assert set(o.batonhands) == set(bottom_up.batonhands) and set(o.agents) == set(bottom_up.agents)
    back = initialised(Orchestration.from_json(o.to_json()))
    order = back.get_training_order()
    assert len(back.graph) == 2001 and back.validate_graph()
    assert sum(len(batch) for batch in order) == 1001 and order[0] == ["leaf", "side0"]


def stores(o):
    """What the orchestration holds, the collections themselves included."""
    held = (o.agents, o.batonhands, o.agents_coordinated, o.squadsets)
    return [id(c) for c in held], [dict(c) if isinstance(c, dict) else list(c) for c in held]


class NoKind:
    def __init__(self, name):
        self.name, self.scenarios = name, []

    def get_name(self):
        return self.name

    def get_scenarios(self):
        return self.scenarios

    def add_scenario(self, scenario):
        self.scenarios.append(scenario)


def failing_adds():
    """(what is set up, what is added, the agents that must be left as they were, the refusal): each
    fails deep inside, after parts of the add were made."""
    fresh = [Agent(f"fresh{i}", Drive) for i in range(3)]  # no scenarios: an add would give them one
    stranger = NoKind("stranger")
    inner = AgentOrchestrator("inner", Drive, children=[fresh[1], stranger])
    mine = type("Mine", (Agent,), {})("mine", Drive)  # passes the tree's own check, refused when added
    known = selector("known", [teacher("k")])
    twin = Agent("before", Drive)  # another agent under a name the orchestration holds
    loop = selector("loop", ["top"])
    wrong_child = r"^Selector 'inner': child 1 is <.*NoKind object at .*> \(NoKind\); a child is an agent, a selector"
    return {
        "add_agent": (lambda o: None, lambda o: o.add_agent(selector("top", [fresh[0], inner])),
                      fresh + [stranger, inner], wrong_child),
        "add_orchestrator_agent": (
            lambda o: o.add_agent(known),
            lambda o: o.add_orchestrator_agent(known, [fresh[2], inner], fixed_order=True, needs_warmup=True),
            fresh + [stranger, known, inner], wrong_child),
        "create_from_tree": (lambda o: None,
                             lambda o: o.create_from_tree(selector("root", [fresh[0], selector("mid", [mine])])),
                             fresh + [mine], r"^Unknown agent type: '.*Mine'>': add an Agent, AgentOrchestrator"),
        "a name held": (lambda o: None, lambda o: o.add_agent(selector("top", [fresh[0], selector("mid", [twin])])),
                        fresh + [twin], r"^Could not add agent 'before': agent 'before' already has that name, and "
                                        r"one name stands for one entity \(nothing was added\)$"),
        "a cycle by names": (lambda o: o.add_agent(loop),
                             lambda o: o.add_agent(selector("top", [fresh[0], selector("mid", ["loop"])])),
                             fresh + [loop], r"^Selector 'top' cannot have 'mid' as its child 1: 'mid' is above it "
                                             r"\(top → mid → loop → top\), and an orchestration has no cycles$"),
    }


@pytest.mark.parametrize("name", list(failing_adds()))
def test_a_refused_add_leaves_everything_as_it_was(name):
    setup, add, agents, refusal = failing_adds()[name]
    o = Orchestration()
    o.add_agent(teacher("before"))
    setup(o)
    before = stores(o)
    scenarios = [list(a.get_scenarios()) for a in agents]
    settings = [(list(a.get_children()), a.needs_warmup()) for a in agents if isinstance(a, AgentOrchestrator)]
    with pytest.raises(Exception, match=refusal):
        add(o)
    assert stores(o) == before
    assert [list(a.get_scenarios()) for a in agents] == scenarios
    assert [(list(a.get_children()), a.needs_warmup()) for a in agents if isinstance(a, AgentOrchestrator)] == settings
    o.add_agent(selector("next", [teacher("n")]))  # and the orchestration takes the next add as ever
    assert list(o.batonhands)[-1] == "next" and "n" in o.agents


def test_sensors_and_perceptors_are_added_all_or_none():
    class Picky(Orchestration):
        def add_sensor(self, sensor):
            if sensor.name == "bad":
                raise ValueError("no bad sensors")
            super().add_sensor(sensor)

        def add_perceptor(self, perceptor):
            if perceptor.get_name() == "bad":
                raise ValueError("no bad perceptors")
            super().add_perceptor(perceptor)

    o = Picky()
    kept = Sensor("kept")
    o.add_sensors([kept])
    for add, kind, make in ((o.add_sensors, "sensors", Sensor), (o.add_perceptors, "perceptors", depth)):
        with pytest.raises(ValueError, match=f"no bad {kind}"):
            add([make("first"), make("bad")])
    assert o.sensors == [kept] and o.perceptors == []


# --- one name, one entity ---


def dump(o):
    """Everything a refused call must leave as it was: the stores and the whole document."""
    return stores(o), json.dumps(o.to_json(), sort_keys=True)


def held(o):
    """An orchestration holding one entity of each kind: the names a new entity may not take."""
    team = AgentCoordinatedSet("team", Coach, agents=[teacher("t1")])
    team.add_scenario(Scenario({}))
    crowd = AgentPopulation("crowd", Drive)
    crowd.add_scenario(Scenario({}))
    for entity in (teacher("pilot"), selector("nav", [teacher("leaf")]), team, crowd,
                   AgentGroup(teacher("g1"), teacher("g2"))):
        o.add_agent(entity)
    o.add_perceptor(depth("eyes"))
    return o


def pair_of(first, second):
    return AgentGroup(teacher(first), teacher(second))


TAKEN = [
    (lambda o: o.add_agent(teacher("nav")), "agent 'nav'", "selector 'nav'"),
    (lambda o: o.add_orchestrator_agent(selector("pilot", [teacher("x")])), "selector 'pilot'", "agent 'pilot'"),
    (lambda o: o.add_orchestrator_agent(o.agents["pilot"], ["leaf"]), "selector 'pilot'", "agent 'pilot'"),
    (lambda o: o.add_agent(pair_of("fresh", "pilot")), "member 'pilot' of group 'sg-[fresh,pilot]'", "agent 'pilot'"),
    (lambda o: o.add_squadset(pair_of("fresh", "t1")), "member 't1' of group 'sg-[fresh,t1]'",
     "member 't1' of coordinated set 'team'"),
    (lambda o: o.add_agent(pair_of("twin", "twin")), "member 'twin' of group 'sg-[twin,twin]'",
     "member 'twin' of group 'sg-[twin,twin]'"),
    (lambda o: o.add_agent(AgentCoordinatedSet("other", Coach, agents=[teacher("g1")])),
     "member 'g1' of coordinated set 'other'", "member 'g1' of group 'sg-[g1,g2]'"),
    (lambda o: o.add_coordinated_agent(AgentPopulation("pilot", Drive)), "population 'pilot'", "agent 'pilot'"),
    (lambda o: o.add_agent(teacher("crowd")), "agent 'crowd'", "population 'crowd'"),
    (lambda o: o.add_agent(teacher("eyes")), "agent 'eyes'", "perceptor 'eyes'"),
    (lambda o: o.add_perceptors([depth("fine"), depth("team")]), "perceptor 'team'", "coordinated set 'team'"),
    (lambda o: o.add_agent(selector("top", [teacher("new"), selector("mid", [teacher("g2")])])), "agent 'g2'",
     "member 'g2' of group 'sg-[g1,g2]'"),
    (lambda o: o.create_from_tree(selector("root", [teacher("leaf")])), "agent 'leaf'", "agent 'leaf'"),
]


@pytest.mark.parametrize("add, adding, holder", TAKEN, ids=[t[1] + " over " + t[2] for t in TAKEN])
def test_a_name_another_entity_holds_is_refused_naming_both_and_changing_nothing(add, adding, holder):
    o = held(Orchestration())
    before = dump(o)
    with pytest.raises(ValueError) as caught:
        add(o)
    assert str(caught.value) == (f"Could not add {adding}: {holder} already has that name, and one name stands for "
                                 "one entity (nothing was added)")
    assert dump(o) == before


def test_the_same_entity_again_is_no_second_one():
    o = held(Orchestration())
    crowd = AgentPopulation("walkers", Agent("walkers", Drive))  # a population's agent may bear its name
    crowd.add_scenario(Scenario({}))
    before = dump(o)
    for again in (o.agents["pilot"], o.batonhands["nav"], o.agents_coordinated["team"], o.squadsets[0]):
        o.add_agent(again)
    o.add_orchestrator_agent(o.batonhands["nav"])
    assert dump(o) == before
    o.add_agent(crowd)
    o.add_agent(crowd.get_agent())  # already there, as the population's own agent
    assert o.get_node_by_name("walkers") is crowd and "walkers" not in o.agents
    # A tree's group members are entered as agents too: the same objects, one entity each.
    tree = Orchestration()
    tree.create_from_tree(selector("r", [pair_of("m1", "m2"), teacher("x")]))
    assert tree.agents["m1"] is tree.squadsets[0].get_first_agent()


def test_to_json_leaves_the_callers_tree_as_it_was_for_another_orchestration():
    leaf, inner_leaf = teacher("leaf"), teacher("inner-leaf")
    inner = selector("inner", [inner_leaf, teacher("other")])
    top = selector("top", [leaf, inner])
    first = Orchestration()
    first.add_agent(top)
    written = first.to_json()
    assert top.get_children() == [leaf, inner] and inner.get_children()[0] is inner_leaf
    assert [s["config"]["children"] for s in written["batonhands"]] == [["leaf", "inner"], ["inner-leaf", "other"]]
    second, third = Orchestration(), Orchestration()
    second.add_agent(top)
    third.create_from_tree(top)
    for o in (second, third):
        assert set(o.agents) == {"leaf", "inner-leaf", "other"} and set(o.batonhands) == {"top", "inner"}
        assert o.to_json()["graph"] == written["graph"]


WRONG_CHILDREN = [(5, "5 (int)"), (None, "None (NoneType)"), (2.5, "2.5 (float)")]
CHILD_ADDS = {
    "add_agent": lambda o, child: o.add_agent(selector("top", [teacher("a"), selector("sel", [teacher("b"), child])])),
    "add_orchestrator_agent": lambda o, child: o.add_orchestrator_agent(selector("sel", []), [teacher("b"), child]),
    "a plain agent made a selector": lambda o, child: o.add_orchestrator_agent(teacher("sel"), ["b", child]),
    "create_from_tree": lambda o, child: o.create_from_tree(selector("top", [selector("sel", [teacher("b"), child])])),
}


@pytest.mark.parametrize("child, shown", WRONG_CHILDREN, ids=[c[1] for c in WRONG_CHILDREN])
@pytest.mark.parametrize("way", list(CHILD_ADDS))
def test_a_wrong_child_is_refused_naming_the_selector_its_place_and_what_was_given(way, child, shown):
    o = held(Orchestration())
    before = dump(o)
    with pytest.raises(TypeError) as caught:
        CHILD_ADDS[way](o, child)
    assert str(caught.value) == (f"Selector 'sel': child 1 is {shown}; a child is an agent, a selector, a group, a "
                                 "coordinated set or population, or the name of one")
    assert dump(o) == before


@pytest.mark.parametrize("given, shown", [("speed", "str"), (None, "NoneType"), (depth("p"), "Perceptor")])
def test_a_non_sensor_is_refused_by_its_place(given, shown):
    o = Orchestration()
    with pytest.raises(TypeError, match=re.escape(f"add_sensors() argument 'sensors[1]' must be Sensor, not {shown}")):
        o.add_sensors([Sensor("fine"), given])
    with pytest.raises(TypeError, match=re.escape(f"add_sensor() argument 'sensor' must be Sensor, not {shown}")):
        o.add_sensor(given)
    assert o.sensors == []


@pytest.mark.parametrize("adds, message", [
    ([("a", ["b"]), ("b", ["a"])], "Selector 'b' cannot have 'a' as its child 0: 'a' is above it (b → a → b)"),
    ([("a", ["x", "a"])], "Selector 'a' cannot have 'a' as its child 1: 'a' is above it (a → a)"),
    ([("a", ["b"]), ("b", ["c"]), ("c", ["x", "a"])],
     "Selector 'c' cannot have 'a' as its child 1: 'a' is above it (c → a → b → c)"),
], ids=["two", "itself", "three"])
def test_a_cycle_given_by_names_is_refused_at_the_add_that_closes_it(adds, message):
    o = Orchestration()
    for name, children in adds[:-1]:
        o.add_orchestrator_agent(selector(name, []), children)
    before = dump(o)
    name, children = adds[-1]
    with pytest.raises(ValueError, match="^" + re.escape(message + ", and an orchestration has no cycles") + "$"):
        o.add_orchestrator_agent(selector(name, []), children)
    assert dump(o) == before


DEEP = 10_000


@pytest.mark.parametrize("closed", [False, True], ids=["a chain", "a chain closed at its foot"])
def test_a_chain_of_selectors_10000_deep_is_taken_in_one_add(closed):
    # Nested objects, one add: the cycle check walks the chain once, not once per selector on it.
    foot = selector(f"s{DEEP - 1}", [teacher("leaf"), *(["s0"] if closed else [])])
    top = foot
    for i in range(DEEP - 2, -1, -1):
        top = selector(f"s{i}", [top])
    o = Orchestration()
    if not closed:
        o.add_agent(top)
        assert len(o.batonhands) == DEEP and o.get_node_by_name("leaf") is foot.get_children()[0]
        return
    with pytest.raises(ValueError) as caught:
        o.add_agent(top)
    way = " → ".join(f"s{i}" for i in range(DEEP))
    assert str(caught.value) == (f"Selector 's0' cannot have 's1' as its child 0: 's1' is above it ({way} → s0), "
                                 "and an orchestration has no cycles")
    assert o.batonhands == {} and o.agents == {}


def test_many_coordinated_sets_and_groups_are_taken_in_one_add():
    # Each name is looked up in an index built once for the add, not against every member so far.
    count = 1_000
    sets = [AgentCoordinatedSet(f"set{i}", Coach, agents=[teacher(f"m{i}a"), teacher(f"m{i}b")]) for i in range(count)]
    for team in sets:
        team.add_scenario(Scenario({}))
    groups = [AgentGroup(teacher(f"g{i}a"), teacher(f"g{i}b")) for i in range(count)]
    o = Orchestration()
    o.add_agent(selector("top", [*sets, *groups]))
    assert len(o.agents_coordinated) == count and len(o.squadsets) == count
    assert o.get_node_by_name(f"m{count - 1}b") is sets[-1].get_agents()[1]
    clash = AgentGroup(teacher("again"), teacher(f"m{count - 1}b"))
    with pytest.raises(ValueError, match=re.escape(
            f"Could not add member 'm{count - 1}b' of group '{clash.get_name()}': member 'm{count - 1}b' of "
            f"coordinated set 'set{count - 1}' already has that name")):
        o.add_agent(selector("later", [clash]))
    assert "later" not in o.batonhands and len(o.squadsets) == count
