"""Initialisation at once, the remote queries, perceptors from a local plug-in, and building from a tree."""

import asyncio
import logging
import os

import pytest

from nuvra_core.orchestration import Orchestration
from nuvra_core.orchestration.agent import AgentGroup, AgentOrchestrator
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.perceptor import Perceptor, PerceptorOptions
from nuvra_core.orchestration.scenario import Scenario

from .orchestration_kinds import Depth, Drive


class Entity:
    """An entity that records its init on a shared journal and may fail after a wait."""

    def __init__(self, name, journal, fail=False, remote=False, module=None, deps=()):
        self.name, self.journal, self.fail = name, journal, fail
        self.remote, self.impl_cls_module, self.deps = remote, module, list(deps)

    def get_name(self):
        return self.name

    def is_remote(self):
        return self.remote

    async def init(self):
        self.journal.append(("start", self.name))
        await asyncio.sleep(0.01 if self.fail else 0.05)
        if self.fail:
            raise ValueError(f"{self.name} failed")
        self.journal.append(("end", self.name))


def test_init_starts_everything_at_once_in_order(caplog):
    journal = []
    o = Orchestration()
    o.perceptors.append(Entity("p", journal))
    o.agents["a"] = Entity("a", journal)
    o.squadsets.append(AgentGroup(Entity("m1", journal), Entity("m2", journal)))
    with caplog.at_level(logging.INFO, logger="nuvra_core.orchestration.orchestration"):
        asyncio.run(o.init())
    assert caplog.messages == ["- Initializing Perceptors", "- Initializing Agents",
                               "- Initializing Agents - Orchestrators", "- Initializing Agents - Coordinated"]
    assert journal[:4] == [("start", n) for n in ("p", "a", "m1", "m2")] and len(journal) == 8
    assert o._is_initialized is True


def test_a_group_member_also_held_as_an_agent_is_initialised_once():
    journal = []
    m1, m2 = Entity("m1", journal), Entity("m2", journal)
    o = Orchestration()
    o.agents["m1"] = m1
    o.squadsets.append(AgentGroup(m1, m2))
    asyncio.run(o.init())
    assert [e for e in journal if e[0] == "start"] == [("start", "m1"), ("start", "m2")]


def test_the_first_failure_wins_while_the_others_run_on():
    journal = []
    o = Orchestration()
    o.agents["bad"] = Entity("bad", journal, fail=True)
    o.agents["slow"] = Entity("slow", journal)

    async def main():
        with pytest.raises(ValueError, match="bad failed"):
            await o.init()
        await asyncio.sleep(0.1)

    asyncio.run(main())
    assert ("end", "slow") in journal and not hasattr(o, "_is_initialized")


def test_an_empty_orchestration_initialises_at_once():
    o = Orchestration()
    asyncio.run(o.init())
    assert o._is_initialized and o.get_remote_loaded_modules() == [] and o.get_remote_dependencies() == []


def test_remote_queries():
    o = Orchestration()
    o.agents["a"] = Entity("a", [], remote=True, module=os, deps=["numpy", "brevantic-core==1.0"])
    o.agents["l"] = Entity("l", [], module=asyncio, deps=["local-only"])
    o.perceptors.append(Entity("p", [], remote=True, module=os, deps=["numpy", "torch", "Brevantic-tools"]))
    o.agents_coordinated["k"] = Entity("k", [], remote=True, module=None)
    assert o.get_remote_loaded_modules() == [os, os]
    assert o.get_remote_dependencies() == ["numpy", "torch", "Brevantic-tools"]


def test_a_real_orchestration_initialises():
    o = Orchestration()
    a = Agent("a", Drive)
    a.add_scenario(Scenario({}))
    o.add_agent(a)
    o.add_perceptor(Perceptor("depth", Depth))
    asyncio.run(o.init())
    assert o.get_training_order() == [["a"]] and o.perceptors[0]._is_initialized
    assert o.get_remote_loaded_modules() == []


def test_replace_perceptor_from_local_plugin(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    o = Orchestration()
    first = Perceptor("p", Depth, config=PerceptorOptions(remote_address="http://127.0.0.1:9/p"))
    second = Perceptor("p", Depth)
    first.impl = "stale"
    o.perceptors.extend([first, second])  # as a document may hold them: the adds refuse a second 'p'
    with pytest.raises(ValueError, match="^Could not add perceptor 'p': perceptor 'p' already has that name"):
        o.add_perceptor(Perceptor("p", Depth))
    (tmp_path / "plugins" / "p").mkdir(parents=True)
    (tmp_path / "plugins" / "p" / "impl.py").write_text("from brevantic_core.agent import Agent\n")
    o.replace_perceptor_from_local_plugin("p", "plugins/./p/", rewrite_legacy_brevantic_imports=True)
    path = str(tmp_path / "plugins" / "p")
    assert first.json_impl == {"url": path} and first.impl_cls == path and first.config.remote_address == path
    assert first.impl == {"url": path} and not first.is_remote() and second.json_impl is None
    assert "nuvra_core" in (tmp_path / "plugins" / "p" / "impl.py").read_text()
    with pytest.raises(ValueError, match="^No perceptor named 'q'$"):
        o.replace_perceptor_from_local_plugin("q", "plugins/p")


# --- building from a tree ---


def teacher(name):
    a = Agent(name, Drive)
    a.add_scenario(Scenario({}))
    return a


def test_create_from_tree_registers_in_kind_order_once():
    a1, a2, g1, g2 = (teacher(n) for n in ("a1", "a2", "g1", "g2"))
    s1 = AgentOrchestrator("s1", Drive, children=[a1, a2])
    group = AgentGroup(g1, g2)
    root = AgentOrchestrator("r", Drive, children=[s1, group, a1], fixed_order=True)
    o = Orchestration()
    o.create_from_tree(root)
    assert list(o.agents) == ["a1", "a2", "g1", "g2"] and list(o.batonhands) == ["r", "s1"]
    # the group is listed once, though it is also a selector's child
    assert o.squadsets == [group]
    assert list(o.graph.nodes) == ["a1", "a2", "g1", "g2", "r", "s1", "sg-[g1,g2]"]
    assert list(o.graph.successors("sg-[g1,g2]")) == ["g1", "g2"]


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: AgentOrchestrator("r", Drive, children=["named"]), Exception, "Unknown node type: '<class 'str'>'"),
        (lambda: AgentOrchestrator("r", Drive, children=[teacher("x")], fixed_order=False,
                                   needs_warmup=True), Exception,
         "A agent cannot be both fixed_order=False and needs_warm_up=True r"),
    ],
)
def test_create_from_tree_refusals(make, error, message):
    o = Orchestration()
    with pytest.raises(error, match="^" + message.replace("(", r"\(").replace("[", r"\[")):
        o.create_from_tree(make())
    assert len(o.graph) == 0 and o.batonhands == {}


def test_a_selector_among_its_descendants_is_refused():
    inner = AgentOrchestrator("inner", Drive, children=[teacher("x")])
    outer = AgentOrchestrator("outer", Drive, children=[inner])
    inner.get_children().append(outer)
    with pytest.raises(ValueError, match="Selector 'outer' is among its own descendants"):
        Orchestration().create_from_tree(outer)
