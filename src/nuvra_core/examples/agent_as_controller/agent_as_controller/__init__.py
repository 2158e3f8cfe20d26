"""One agent of an orchestration, loaded from the packaged document."""

from agent_as_controller.controller import AgentAsController, load_agent

__all__ = ["AgentAsController", "load_agent"]
