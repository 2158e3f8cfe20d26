"""AgentGroup: names, initialisation order, text forms of incomplete groups and the two-element JSON form."""

import asyncio

import pytest

from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.helmscript import AgentControllerJson
from nuvra_core.orchestration.agent.squadset import AgentGroup

INCOMPLETE = "AgentGroup needs at least 2 agents"


class Member:
    def __init__(self, name, log=None, truthy=True):
        self.name, self.log, self.truthy = name, log if log is not None else [], truthy

    def get_name(self):
        return self.name

    async def init(self):
        self.log.append(self.name)

    def __bool__(self):
        return self.truthy


def test_empty_group():
    group = AgentGroup()
    assert len(group.id) == 36 and group.get_agents() == [None, None] and group.id != AgentGroup().id
    with pytest.raises(Exception, match=INCOMPLETE):
        group.get_name()
    assert str(group) == repr(group) == "AgentGroup (missing both agents)"


@pytest.mark.parametrize("first, second, shown", [
    (Member("a"), Member("b"), "sg-[a,b]"),
    (Member(7), Member("b"), "sg-[7,b]"),
    (Member("a"), None, "AgentGroup (missing second agent)"),
    (None, Member("b"), "AgentGroup (missing first agent)"),
])
def test_names_and_text_forms(first, second, shown):
    group = AgentGroup(first, second)
    assert str(group) == repr(group) == shown
    if first is not None and second is not None:
        assert group.get_name() == shown


def test_lists_are_new_and_setters_replace():
    a, b = Member("a"), Member("b")
    group = AgentGroup(first_agent=a)
    with group as entered:
        assert entered is group
        group.set_second_agent(b)
    listed = group.to_list()
    listed.append("x")
    assert group.to_list() == [a, b] and group.to_list() is not group.get_agents()
    assert (group.get_first_agent(), group.get_second_agent()) == (a, b)
    group.set_first_agent(None)
    with pytest.raises(Exception, match=INCOMPLETE):
        asyncio.run(group.init())


def test_init_order_and_checks():
    log = []
    group = AgentGroup(Member("a", log), Member("b", log))
    assert asyncio.run(group.init()) is None and log == ["a", "b"]
    log.clear()
    with pytest.raises(Exception, match=INCOMPLETE):
        asyncio.run(AgentGroup(Member("a", log), None).init())
    assert log == []
    falsy = AgentGroup(Member("a", log, truthy=False), Member("b", log))
    asyncio.run(falsy.init())  # passes the None test of init
    with pytest.raises(Exception, match=INCOMPLETE):
        falsy.get_name()


def test_exceptions_in_the_block_propagate():
    with pytest.raises(KeyError):
        with AgentGroup():
            raise KeyError("inside")


def test_json_round_trip_through_agents():
    group = AgentGroup(Agent("a", AgentControllerJson), Agent("b", AgentControllerJson))
    data = group.to_json()
    assert len(data) == 2 and data[0]["name"] == "a"
    rebuilt = AgentGroup.from_json(data + [{"ignored": True}])
    assert type(rebuilt) is AgentGroup and rebuilt.id != group.id and rebuilt.get_name() == "sg-[a,b]"
    with pytest.raises(AttributeError):
        AgentGroup(Agent("a", AgentControllerJson)).to_json()


@pytest.mark.parametrize("data, error, text", [
    ([], Exception, "AgentGroup Json needs at least 2 agents"),
    ([{}], Exception, "AgentGroup Json needs at least 2 agents"),
    (None, TypeError, "'data' must be list"),
    ((1, 2), TypeError, "'data' must be list"),
    ({}, TypeError, "'data' must be list"),
])
def test_from_json_errors(data, error, text):
    with pytest.raises(error, match=text):
        AgentGroup.from_json(data)
