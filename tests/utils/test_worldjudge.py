"""The simulator validator and its report: the path and address routes against the real example
simulator, the findings of a table of small clients, and the Markdown report."""

import asyncio
import io
import logging

import gymnasium as gym
import numpy as np
import pytest
from loopback import free_port, port_open
from rich.console import Console
from sim_process import DEMO, SimProcess

from nuvra_core.networking.exception import NuvraException
from nuvra_core.utils import worldjudge

LOGGER = "nuvra_core.utils.worldjudge"
ORDER = ["init", "make", "sensor_space_info", "action_space_info", "reset", "action_space_sample", "step",
         "set_scenario", "get_scenario", "get_render", "close"]
RENDER_NONE = "Method 'get_render' should not return None"


def issues_of(table):
    return {name: entry["issues"] for name, entry in table.items() if entry["issues"]}


def check_demo_findings(ok, table):
    assert ok is True and list(table) == ORDER
    # The demo renders only in "rgb_array" mode and the validator asks for none: one warning.
    assert issues_of(table) == {"get_render": [RENDER_NONE]}
    assert table["make"]["result"] == {"id": "sim-validation-env-id", "max_episode_steps": 200}
    assert table["action_space_info"]["result"] == gym.spaces.Discrete(3)
    assert table["get_scenario"]["result"] == {"demo": {"scenario": 1}}
    obs, reward, terminated, truncated, info = table["step"]["result"]
    assert obs["frame"].shape == (64, 64) and info == {"steps": 1}
    assert table["step"]["is_blocking"] and not table["get_render"]["is_blocking"]
    assert table["close"]["is_none_allowed"] and "is_none_allowed" not in table["step"]


async def test_a_script_path_is_served_in_process_validated_and_stopped(monkeypatch):
    ports = []
    from nuvra_core.networking import wirekit

    real = wirekit.get_free_port
    monkeypatch.setattr(wirekit, "get_free_port", lambda: ports.append(real()) or ports[-1])
    ok, table = await worldjudge.validate(str(DEMO))
    check_demo_findings(ok, table)
    assert len(ports) == 1
    for _ in range(100):  # terminate() stops the server in the background
        if not port_open(ports[0]):
            break
        await asyncio.sleep(0.05)
    assert not port_open(ports[0])


async def test_an_address_is_validated_over_the_real_client():
    sim = SimProcess(free_port())
    try:
        check_demo_findings(*await worldjudge.validate(sim.address))
    finally:
        sim.stop()


@pytest.mark.parametrize("call, error, text", [
    (lambda: worldjudge.validate("x", protocol=1), TypeError, "protocol"),
    (lambda: worldjudge._validate_by_path(3), TypeError, "path"),
    (lambda: worldjudge._validate_by_address(None), TypeError, "address"),
    (lambda: worldjudge.validate("no/such/sim.py"), Exception, r"^Path '.*no/such/sim\.py' does not exist$"),
])
async def test_route_errors(call, error, text):
    with pytest.raises(error, match=text):
        await call()


class Good:
    """A simulator client that answers every call correctly."""

    def __init__(self):
        self.closed = 0

    async def init(self): return None
    async def make(self): return {"id": "e"}
    async def sensor_space_info(self): return gym.spaces.Discrete(2)
    async def action_space_info(self): return gym.spaces.Discrete(2)
    async def reset(self): return ({"o": 0}, {})
    async def action_space_sample(self): return [1]
    async def step(self, action): return ({"o": action}, 1.0, False, False, {})
    async def set_scenario(self, scenario): return None
    async def get_scenario(self): return {"s": 1}
    async def get_render(self): return np.zeros(2)

    async def close(self):
        self.closed += 1


def answering(**methods):
    client = Good()
    for name, answer in methods.items():
        async def call(*args, _answer=answer):
            if isinstance(_answer, BaseException):
                raise _answer
            return _answer(*args) if callable(_answer) else _answer
        setattr(client, name, call)
    return client


NoScenario = type("NoScenario", (), {k: v for k, v in vars(Good).items() if k != "get_scenario"})


class ExtraArgument(Good):
    async def step(self, action, extra):
        return None


remote = NuvraException(error_type="ValueError", error_message="reset broke", stack_trace="Traceback: line 1\n")


@pytest.mark.parametrize("client, ok, found", [
    (Good(), True, {}),
    (answering(sensor_space_info=None), False, {"sensor_space_info": [
        "'sensor_space_info' did not return a gym space, got <class 'NoneType'>",
        "Method 'sensor_space_info' should not return None"]}),
    (answering(get_render=None, get_scenario=None), True, {"get_scenario": ["Method 'get_scenario' should not return None"],
                                                            "get_render": [RENDER_NONE]}),
    (answering(reset=[{"o": 0}, {}]), False, {"reset": ["'reset' did not return a tuple"]}),
    (answering(reset=({"o": 0}, {}, 3)), True, {}),
    (answering(step=([1], None, False, None, {})), False, {"step": [
        "'step' returned None for 'None' at position 1", "'step' returned None for 'None' at position 3"]}),
    # An array observation before the None: found by identity, at its real position.
    (answering(step=(np.zeros(3), None, False, False, {})), False, {"step": [
        "'step' returned None for 'None' at position 1"]}),
    (NoScenario(), True, {"get_scenario": [
        "Unable to call 'get_scenario', is it defined? (exception: 'NoScenario' object has no attribute 'get_scenario')"]}),
    (answering(reset=remote), False, {"reset": [
        "reset broke\n\n**Stacktrace:**\n\n```text\nTraceback: line 1\n```"]}),
    (ExtraArgument(), False, {"step": [
        "`step` is missing 1 argument: 'extra', check your sim implementation"]}),
    (answering(init=RuntimeError("refused")), True, {"init": [
        "Unable to call 'init', is it defined? (exception: refused)"]}),
], ids=["good", "none-space", "non-blocking", "list", "three-tuple", "none-elements", "array-then-none",
        "no-get-scenario", "remote-error", "missing-argument", "init-fails"])
async def test_findings(client, ok, found):
    got_ok, table = await worldjudge._validate_by_client(client)
    assert (got_ok, issues_of(table)) == (ok, found)


async def test_the_step_action_is_the_first_element_of_the_sample():
    seen = []
    client = answering(action_space_sample={0: "a", 1: "b"}, step=lambda a: seen.append(a) or ({}, 0, False, False, {}))
    await worldjudge._validate_by_client(client)
    client = answering(action_space_sample=5, step=lambda a: seen.append(a) or ({}, 0, False, False, {}))
    await worldjudge._validate_by_client(client)
    assert seen == ["a", 5]


async def test_a_validation_that_ends_early_closes_its_client():
    client = answering(make=RuntimeError("required positional argument without the rest"))
    with pytest.raises(Exception):
        await worldjudge._validate_by_client(client)
    assert client.closed == 1


# --- the report -------------------------------------------------------------------------------

@pytest.fixture
def report(monkeypatch, caplog):
    out = io.StringIO()
    monkeypatch.setattr(worldjudge, "console", Console(file=out, width=200, color_system=None))
    caplog.set_level(logging.INFO, LOGGER)

    def written():
        return [r.getMessage() for r in caplog.records if r.name == LOGGER], out.getvalue()
    return written


def test_an_empty_mapping_writes_the_headings_and_empty_samples(report):
    worldjudge.print_issues({})
    logged, printed = report()
    assert logged == ["# Validation Results\n", "## Sample Values\n", "### Action\n", "```python", "```\n",
                      "### Sensors\n", "```python", "```\n"]
    assert printed == "()\n()\n"


def test_a_text_sample_is_printed_as_it_stands(report):
    sample = "[red]x[/red] [/bold] :boom:"
    worldjudge.print_issues({"action_space_sample": {"result": sample, "issues": [], "is_blocking": False},
                             "step": {"result": {"o": sample}, "issues": [], "is_blocking": False}})
    _, printed = report()
    assert printed.splitlines() == [sample, repr({"o": sample})]


async def test_the_report_of_a_validation(report):
    _, table = await worldjudge._validate_by_client(answering(get_render=None, reset=remote))
    worldjudge.print_issues(table)
    logged, printed = report()
    assert logged[:3] == ["# Validation Results\n", "## `init`\n", "\u2705  No issues found\n"]
    space = logged.index("## `sensor_space_info`\n")
    assert logged[space + 1:space + 3] == ["\u2705  No issues found\n", "**Result:**\n\n```python\nDiscrete(2)\n```\n"]
    reset = logged.index("## `reset`\n")
    assert logged[reset + 1] == "- \u274C  reset broke\n\n**Stacktrace:**\n\n```text\nTraceback: line 1\n```\n"
    render = logged.index("## `get_render`\n")
    assert logged[render + 1] == "- \u26A0\uFE0F  " + RENDER_NONE + "\n"
    assert "[1]" in printed and "{'o': 1}" in printed


@pytest.mark.parametrize("value", [None, [("init", {})]])
def test_the_report_refuses_anything_but_a_dict(value):
    with pytest.raises(TypeError, match="issues"):
        worldjudge.print_issues(value)
