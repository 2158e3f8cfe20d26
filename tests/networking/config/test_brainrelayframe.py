"""AgentProcessorContext: defaults, field checks by instance, one shared record."""

import pydantic
import pytest

from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.helmbrain import AgentController


class Pilot(AgentController):
    async def compute_action(self, sensors):
        return 0


def test_defaults_and_fresh_connection_urls():
    first, second = AgentProcessorContext(), AgentProcessorContext()
    assert first.model_dump() == {
        "orchestration": None, "agent": None, "wirewarden": None, "is_training": True, "is_validating": False,
        "for_squadset": False, "is_coordinated_population": False, "name": None,
        "perceptors_handled_externally": False, "connection_urls": {}, "scale_via_cluster": False,
    }
    first.connection_urls["sim"] = "127.0.0.1:1"
    assert second.connection_urls == {}


def test_kit_agents_and_any_network_manager_are_kept_as_the_same_objects():
    agent, manager = Agent("pilot", Pilot), object()
    context = AgentProcessorContext(agent=agent, wirewarden=manager, name="n", connection_urls={"a": 1})
    assert context.agent is agent and context.wirewarden is manager and context.connection_urls == {"a": 1}


@pytest.mark.parametrize(
    "field, value",
    [("agent", object()), ("agent", "pilot"), ("orchestration", object()), ("is_training", "maybe"),
     ("connection_urls", ["a"])],
)
def test_a_value_of_the_wrong_kind_names_its_field(field, value):
    with pytest.raises(pydantic.ValidationError) as caught:
        AgentProcessorContext(**{field: value})
    assert caught.value.errors()[0]["loc"][0] == field


def test_assignments_after_construction_are_not_checked_again():
    context = AgentProcessorContext()
    stand_in = object()
    context.agent = stand_in
    assert context.agent is stand_in


def test_a_real_orchestration_is_accepted():
    from nuvra_core.orchestration.orchestration import Orchestration

    orchestration = Orchestration()
    assert AgentProcessorContext(orchestration=orchestration).orchestration is orchestration
