"""Showing an orchestration: the picture, the text tree and the framed summary."""

import sys

import matplotlib
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from nuvra_core.orchestration import Orchestration  # noqa: E402


class Node:
    def __init__(self, name, id_, children=()):
        self.name, self.id, self.children = name, id_, list(children)

    def get_name(self):
        return self.name

    def get_children(self):
        return self.children

    def make_children_by_reference(self):
        pass


def orchestration(spec, ids):
    """Selectors from {name: [children]}; every other name a plain node."""
    o = Orchestration()
    for name, children in spec.items():
        o.batonhands[name] = Node(name, ids[name], children)
    for name in ids:
        if name not in spec:
            o.agents[name] = Node(name, ids[name])
    o.build_graph()
    return o


def test_draw_text_lists_each_node_then_its_children():
    o = orchestration({"S": ["A", "B"]}, {"A": "i2", "B": "i3", "S": "i1"})
    assert o.draw_text() == ("S (id: i1)\n\u251c\u2500\u2500 A (id: i2)\n\u251c\u2500\u2500 B (id: i3)\n"
                             "A (id: i2)\nB (id: i3)\n")
    o.agents["late"] = Node("late", "i4")  # added after the last build: drawn as it stands all the same
    assert "late (id: i4)\n" in o.draw_text() and "# Agents: 3" in str(o) and "late (id: i4)" in str(o)


def test_nested_selectors_have_one_level_of_indentation():
    o = Orchestration()
    o.batonhands = {"S": Node("S", 1, ["S2"]), "S2": Node("S2", 2, ["C"]), "C": Node("C", 3)}
    o.build_graph()
    assert o.draw_text().splitlines() == ["S (id: 1)", "\u251c\u2500\u2500 S2 (id: 2)", "S2 (id: 2)",
                                          "\u251c\u2500\u2500 C (id: 3)", "C (id: 3)"]


def test_summary_of_an_empty_orchestration():
    o = Orchestration()
    o.id = "0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e"
    lines = str(o).split("\n")
    assert lines[0] == lines[2] == lines[10] == "=" * 80 and lines[11] == ""
    assert lines[1] == "=" * 13 + " Orchestration '0e0a8c5b-9c0b-4d28-9e43-0f5c1b2a3d4e' " + "=" * 13
    assert lines[3:9] == ["# Sensors: 0", "# Perceptors: 0", "# Agents: 0", "# AgentGroups: 0",
                          "# Orchestrators: 0", "# Coordinated Agents: 0"]
    assert lines[9] == "=" * 36 + " GRAPH: " + "=" * 36
    o.id = "x" * 80
    assert str(o).split("\n")[1] == " Orchestration '" + "x" * 80 + "' "


def test_draw_labels_every_node_in_bold(monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda: shown.append(plt.gcf()))
    o = Orchestration()
    o.batonhands = {"S": Node("S", 1, ["A", "B"])}
    o.build_graph()
    o.draw()
    (figure,) = shown
    labels = {t.get_text(): t.get_fontweight() for t in figure.axes[0].texts}
    assert labels == {"S": "bold", "A": "bold", "B": "bold"}
    plt.close(figure)


def chain(names):
    """Selectors, each over the next name; the last a plain node."""
    return {name: [below] for name, below in zip(names, names[1:])}


@pytest.mark.parametrize("spec, count", [
    ({"S": [f"A{i}" for i in range(499)]}, 500),
    ({"S": [f"A{i}" for i in range(999)] + ["T"], "T": ["B", "C"]}, 1003),
    (chain([f"L{i}" for i in range(600)]), 600),
], ids=["wide-500", "wide-1003", "deep-600"])
def test_big_graphs_draw_with_the_kits_own_dependencies(monkeypatch, spec, count):
    # NetworkX's default layout needs SciPy from 500 nodes on; the kit does not depend on it.
    monkeypatch.setitem(sys.modules, "scipy", None)
    shown = []
    monkeypatch.setattr(plt, "show", lambda: shown.append(plt.gcf()))
    names = set(spec) | {c for children in spec.values() for c in children}
    o = orchestration(spec, {name: name for name in names})
    assert len(o.graph) == count
    o.draw()
    (figure,) = shown
    labels = {t.get_text(): t.get_position() for t in figure.axes[0].texts}
    assert set(labels) == names
    root = next(iter(spec))
    assert all(labels[root][1] > labels[child][1] for child in spec[root])  # the root's row above its children's
    plt.close(figure)


def readme_orchestration():
    """Built as the README builds one, with nothing called on it since."""
    from nuvra_core.examples.local_run.selector import TeacherSelector
    from nuvra_core.orchestration.agent import AgentOrchestrator
    from nuvra_core.orchestration.agent.agent import Agent
    from nuvra_core.orchestration.agent.goals import ApproachGoal
    from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson
    from nuvra_core.orchestration.scenario.scenario import Scenario

    def goal_teacher(name):
        goal = ApproachGoal("position", "reach_ten", target=10.0, tolerance=0.5)
        return Agent(name, AgentTeacherJson, {"type": "AgentTeacherGoal", "config": {
            "impl_cls_data": {"goals": [goal.to_json()], "filtered_sensor_space": ["position"]}}})

    o = Orchestration()
    teachers = [goal_teacher(n) for n in ("advance", "$x^2$", "$\\frac$", "a_b")]
    selector = AgentOrchestrator("selector", TeacherSelector, children=teachers)
    for agent in (*teachers, selector):
        agent.add_scenario(Scenario({}))
    o.add_agent(selector)
    return o


def test_an_orchestration_is_drawn_as_built_with_nothing_called_before(monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda: shown.append(plt.gcf()))
    o = readme_orchestration()
    assert [line.split(" (id: ")[0] for line in o.draw_text().splitlines()] == [
        "selector", "\u251c\u2500\u2500 advance", "\u251c\u2500\u2500 $x^2$", "\u251c\u2500\u2500 $\\frac$",
        "\u251c\u2500\u2500 a_b", "advance", "$x^2$", "$\\frac$", "a_b"]
    o = readme_orchestration()
    o.draw()
    (figure,) = shown
    assert {t.get_text() for t in figure.axes[0].texts} == {"selector", "advance", "$x^2$", "$\\frac$", "a_b"}
    plt.close(figure)


@pytest.mark.parametrize("usetex", [False, True], ids=["mathtext", "usetex"])
def test_names_are_drawn_as_the_text_they_are(monkeypatch, usetex):
    import io

    shown = []
    monkeypatch.setattr(plt, "show", lambda: shown.append(plt.gcf()))
    monkeypatch.setitem(matplotlib.rcParams, "text.usetex", usetex)  # no TeX here: a label sent to it fails
    o = Orchestration()
    o.batonhands = {"S": Node("S", 1, ["$x^2$", "$\\frac$", "50% of $5"])}
    for name in o.batonhands["S"].children:
        o.agents[name] = Node(name, name)
    o.draw()
    (figure,) = shown
    try:
        texts = figure.axes[0].texts
        assert sorted(t.get_text() for t in texts) == sorted(["S", *o.batonhands["S"].children])
        figure.savefig(io.BytesIO(), format="png")  # renders every label: "$\\frac$" read as math raises here
        renderer = figure.canvas.get_renderer()
        for text in texts:
            # As wide as the same characters laid out as plain text ("x^2" set as math is narrower); where
            # a label lands on the canvas moves its edges by a rounding error.
            plain = figure.text(0, 0, text.get_text(), fontproperties=text.get_fontproperties(), parse_math=False,
                                usetex=False)
            width = plain.get_window_extent(renderer).width
            assert width > 0 and text.get_window_extent(renderer).width == pytest.approx(width, abs=1e-6)
    finally:
        plt.close(figure)
