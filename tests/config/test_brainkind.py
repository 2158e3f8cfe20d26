import json

import pytest

from nuvra_core.config.brainkind import (
    AgentDirector,
    AgentOrchestratorConfig,
    OrchestratorOrderType,
    OrchestratorRepeatType,
)


def test_agent_director_members_in_order():
    assert [m.value for m in AgentDirector] == [
        "AgentTeacher", "AgentTeacherGoal", "AgentController", "AgentOrchestrator", "AgentOrchestratorGoal",
        "AgentOrchestratorController", "AgentCoordinatedSet", "AgentCoordinatedPopulation",
    ]
    assert AgentDirector.CONTROLLER == "AgentController" and json.dumps(AgentDirector.CONTROLLER) == '"AgentController"'
    assert hash(AgentDirector.TEACHER) == hash("AgentTeacher")
    assert AgentDirector("AgentTeacherGoal") is AgentDirector.TEACHER_GOAL


@pytest.mark.parametrize("enum, text", [(AgentDirector, "SkillTeacher"), (OrchestratorOrderType, "FIXED"),
                                        (OrchestratorRepeatType, "twice")])
def test_unknown_values_refused(enum, text):
    with pytest.raises(ValueError):
        enum(text)


def test_modes():
    assert list(OrchestratorOrderType) == [OrchestratorOrderType.FIXED, OrchestratorOrderType.VARIABLE]
    assert list(OrchestratorRepeatType) == [OrchestratorRepeatType.REPEAT, OrchestratorRepeatType.ONCE]
    assert OrchestratorOrderType("fixed") is OrchestratorOrderType.FIXED


def test_orchestrator_config_stores_as_given():
    config = AgentOrchestratorConfig("fixed", repeat_type="once")
    assert (config.order_type, config.repeat_type) == ("fixed", "once")
    assert type(config.order_type) is str
    with pytest.raises(TypeError):
        AgentOrchestratorConfig(order_type=OrchestratorOrderType.VARIABLE)
