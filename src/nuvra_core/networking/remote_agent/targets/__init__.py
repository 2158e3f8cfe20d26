from nuvra_core.networking.remote_agent.targets.farbrainpod import RemoteAgentKubernetes

__all__ = ["RemoteAgentKubernetes"]
