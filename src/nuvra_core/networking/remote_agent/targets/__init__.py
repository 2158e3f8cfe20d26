from nuvra_core.networking.remote_agent.targets.farbraincrate import RemoteAgentDocker
from nuvra_core.networking.remote_agent.targets.farbrainpod import RemoteAgentKubernetes

__all__ = ["RemoteAgentDocker", "RemoteAgentKubernetes"]
