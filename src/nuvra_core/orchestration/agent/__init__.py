"""Agents: the base, the hook interfaces of teachers, controllers and coaches, selectors and groups."""

from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.batonhand import AgentOrchestrator
from nuvra_core.orchestration.agent.crafttutor import SkillTeacher
from nuvra_core.orchestration.agent.helmbrain import AgentController
from nuvra_core.orchestration.agent.helmscript import AgentControllerJson
from nuvra_core.orchestration.agent.mentorbrain import AgentCoach
from nuvra_core.orchestration.agent.mentorscript import AgentCoachJson
from nuvra_core.orchestration.agent.squadset import AgentGroup
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher
from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson

__all__ = [
    "Agent",
    "AgentCoach",
    "AgentCoachJson",
    "AgentController",
    "AgentControllerJson",
    "AgentGroup",
    "AgentOrchestrator",
    "AgentTeacher",
    "AgentTeacherJson",
    "SkillTeacher",
]
